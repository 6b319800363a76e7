/*
 * Implements FlagSet. String and Bool register an option in the name-sorted map flags_ and hand
 * back heap storage that Parse later overwrites. Usage renders the sorted summary. Parse walks the
 * arguments up to the first non-option and keeps what follows in rest_. Every parse error carries
 * Usage() after its complaint line.
 */
#include "base/flags.h"

#include "base/strings.h"

namespace qv {

namespace {

// Accepts only these six spellings for each value; anything else, such as "yes", makes the caller
// report a parse error.
bool ParseBool(const std::string& s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return true;
  }
  return false;
}

}  // namespace

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag& f = flags_[name];
  // def is copied here before it is moved into the storage below, so the summary keeps the
  // default.
  f.def = def;
  f.usage = std::move(usage);
  f.str = std::make_unique<std::string>(std::move(def));
  return f.str.get();
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag& f = flags_[name];
  f.is_bool = true;
  f.def = def ? "true" : "false";
  f.usage = std::move(usage);
  f.boolean = std::make_unique<bool>(def);
  return f.boolean.get();
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    if (!f.is_bool) line += " string";
    // A one-letter boolean keeps its help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    std::string usage = f.usage;
    // pos += 6 skips the six inserted characters, so the newline just inserted is not replaced
    // again.
    for (size_t pos = 0; (pos = usage.find('\n', pos)) != std::string::npos; pos += 6)
      usage.replace(pos, 1, "\n    \t");
    line += usage;
    if (f.is_bool) {
      // A boolean shows its default only when it is true; a string shows its default only when it
      // is non-empty, and quoted.
      if (f.def != "false") line += " (default " + f.def + ")";
    } else if (!f.def.empty()) {
      line += " (default " + Quote(f.def) + ")";
    }
    out += line + "\n";
  }
  return out;
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  auto fail = [this](const std::string& complaint) { return ParseResult{Outcome::kError, complaint + "\n" + Usage()}; };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-", or any argument that does not start with '-', ends the options and stays in the
    // remainder.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // Rejects "---token" (name "-token") and "-=x" (name "=x").
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);

    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // -h and -help give the summary only when no option of that name was registered.
      if (name == "help" || name == "h") return ParseResult{Outcome::kHelp, Usage()};
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.is_bool) {
      if (!has_value) {
        *f.boolean = true;
      } else if (!ParseBool(value, f.boolean.get())) {
        return fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      // A string option without '=' takes the next argument whatever it looks like, so "-token
      // -config" sets token to "-config".
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[++i];
    }
    *f.str = value;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

}  // namespace qv
