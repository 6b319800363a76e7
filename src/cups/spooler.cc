/*
 * Default batch status lookup for any spooler: it asks Status once per job, keeping the jobs'
 * order.
 */
#include "cups/spooler.h"

namespace qv::cups {

std::vector<Result<SpoolStatus>> Spooler::Statuses(const Context& ctx, const std::vector<SpooledJobRef>& jobs) {
  std::vector<Result<SpoolStatus>> out;
  out.reserve(jobs.size());
  for (const SpooledJobRef& job : jobs) out.push_back(Status(ctx, job.handle));
  return out;
}

}  // namespace qv::cups
