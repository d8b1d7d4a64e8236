// Version: the version of the file a run fetches, as the probe's accepted
// answer declares it (its length, its identity, the name it gives the
// output), made once from the head by a pure function and replaced whole
// when the file changes on the server. A plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/quayc/http/digest.h"
#include "cmd/quayc/http/identity.h"
#include "cmd/quayc/http/response_head.h"
#include "util/core/error.h"

namespace quayc {

struct Version {
  // The length the server declared, before the cap; -1 when none.
  std::int64_t Declared = -1;
  // What this run fetches: the declared length lowered to the cap; nullopt
  // while no length is declared (the end of the stream tells).
  std::optional<std::int64_t> Length;
  http::Identity Id;
  // The digests of the whole file the probe's answer gave (Repr-Digest, a
  // 200's Content-Digest or Digest).
  std::vector<http::ExpectedDigest> Digests;
  // The probe's body is the file from byte 0 (a 200), so it may fill the
  // first segment.
  bool BodyFromZero = false;
  // For an output the server names: the name it chose.
  std::string Name;
  // A Content-Disposition name that was refused, and why (escaped); empty
  // when none was.
  std::string RefusedName;
};

// The version a probe's accepted head declares. effectiveUrl is the URL of
// the chain's last request; when nameOutput is set the output's name is
// chosen from the head (Content-Disposition) or that URL, and an error says
// why neither is usable. cap is -s/-m, 0 or less for none.
std::pair<Version, core::Error> ReadVersion(const http::ResponseHead& head,
                                            std::string_view effectiveUrl, bool nameOutput,
                                            std::int64_t cap);

}  // namespace quayc
