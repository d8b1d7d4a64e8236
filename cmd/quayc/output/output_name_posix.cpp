#include "cmd/quayc/output/output_name.h"

namespace output {

NameRules HostNameRules() { return NameRules::kPosix; }

}  // namespace output
