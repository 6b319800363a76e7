// Command-line options in the common single-dash long form.
//
//   -name value   -name=value   --name=value   -flag (booleans)   -flag=false
//
// Parsing stops at the first argument that is not an option, or after "--".
// A bad option gives its complaint followed by the option summary; -h and
// -help give the summary alone.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qv {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // Each returns where the parsed value will be found; valid as long as the set.
  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  struct ParseResult {
    Outcome outcome = Outcome::kOk;
    // For kHelp: the summary; for kError: the complaint line and the summary.
    std::string message;
    // The process's exit status when parsing ends it: 0 for help, 2 for errors.
    int ExitStatus() const { return outcome == Outcome::kHelp ? 0 : 2; }
  };
  ParseResult Parse(const std::vector<std::string>& args);

  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of NAME:" and one entry per option, sorted by name.
  std::string Usage() const;

 private:
  struct Flag {
    bool is_bool = false;
    std::string def;
    std::string usage;
    std::unique_ptr<std::string> str;
    std::unique_ptr<bool> boolean;
  };

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace qv
