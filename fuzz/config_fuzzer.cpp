// The configuration file: the input becomes the content of an in-memory file,
// which Load opens by path (/proc/self/fd/N) and reads as it reads
// ./config.json. Nothing is left on disk, even when a run is cut short.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cmd/quays/env/config.h"
#include "fuzz/check.h"
#include "util/core/file.h"
#include "util/scribe/level.h"

namespace {

// The in-memory file each input is written to, for the life of the process.
class scratchFile {
 public:
  scratchFile() : file_(memfd_create("config.json", MFD_CLOEXEC), "config.json") {
    fuzz::Check(file_.IsOpen(), "an in-memory file can be made");
    path_ = "/proc/self/fd/" + std::to_string(file_.Fd());
  }

  // Replaces the file's content with bytes.
  void Fill(std::string_view bytes) {
    int rc;
    do {
      rc = ftruncate(file_.Fd(), 0);
    } while (rc != 0 && errno == EINTR);
    fuzz::Check(rc == 0, "the scratch file empties");
    fuzz::Check(!file_.WriteAt(bytes, 0).err, "the scratch file takes the input");
  }

  // A path that opens the file anew, at its start.
  const std::string& Path() const { return path_; }

 private:
  core::File file_;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static scratchFile scratch;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  scratch.Fill(text);

  auto [config, err] = env::Load(scratch.Path());
  fuzz::Check(!config != !err, "Load gives either a record or an error");
  if (err) {
    fuzz::Check(!err.Message().empty(), "an error has a text");
    return 0;
  }
  fuzz::Check(config->Server.has_value(), "a loaded record has the server section");
  fuzz::Check(!config->GetLogLevel().empty(), "a record always has a level");
  const std::string unknown = env::UnknownLevelLine(*config);
  fuzz::Check(unknown.empty() == (config->LogLevel.empty() || scribe::FindLevel(config->LogLevel)),
              "a level that is set and names none is said");
  fuzz::Check(unknown.find('\n') == std::string::npos, "the line about the level is one line");
  fuzz::Check(!text.starts_with("\xEF\xBB\xBF"), "a byte-order mark is refused");
  return 0;
}
