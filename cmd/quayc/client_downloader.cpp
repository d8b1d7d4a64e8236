#include "cmd/quayc/client_downloader.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <thread>

#include "cmd/quayc/http_client.h"
#include "cmd/quayc/output_name.h"
#include "cmd/quayc/safe_text.h"
#include "util/scribe/scribe.h"
#include "util/units/size.h"

namespace quayc {

namespace {

constexpr scribe::Level kLevelError = 2;
constexpr scribe::Level kLevelInfo = 4;

std::string_view headerLine(char* p, std::size_t n) { return {p, n}; }

// The decoded path of a URL, through libcurl's own URL parser so it agrees
// with what was requested.
std::string urlPath(const char* url) {
  std::string path;
  CURLU* u = curl_url();
  if (u == nullptr) return path;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* raw = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &raw, 0) == CURLUE_OK && raw != nullptr) {
      path = DecodePath(raw);
      curl_free(raw);
    }
  }
  curl_url_cleanup(u);
  return path;
}

std::optional<std::int64_t> declaredLength(const ResponseHead& head) {
  if (auto te = head.Field("transfer-encoding"); te && te->find("chunked") != std::string::npos) {
    return std::nullopt;
  }
  auto cl = head.Field("content-length");
  if (!cl) return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
  if (ec != std::errc() || p != cl->data() + cl->size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

int AvailableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

std::string NullDevice() { return "/dev/null"; }

std::string ProgressText(std::int64_t total, std::int64_t len, std::int64_t rate) {
  double percent = len > 0 ? static_cast<double>(total) / static_cast<double>(len) * 100 : 0.0;
  return fmt::sprintf("downloaded[%s/%s, %.2f%%, %s/s]", units::FormatFileSize(total),
                      units::FormatFileSize(len), percent, units::FormatFileSize(rate));
}

// One ranged or streaming GET. In range mode it fetches the rest of one range
// and accepts only a 206 that starts where asked; in stream mode it walks the
// whole plan sequentially, accepting a whole-file 200 as well, skipping bytes
// the counters already hold and writing only the missing ones. Either way it
// writes nothing outside the plan's ranges.
class Downloader::rangeWorker {
 public:
  rangeWorker(Downloader& d, std::vector<Range> plan, std::size_t firstCounter,
              std::int64_t from, bool stream)
      : d_(d), plan_(std::move(plan)), firstCounter_(firstCounter), from_(from), stream_(stream) {}

  void Run() {
    char errbuf[CURL_ERROR_SIZE];
    CurlEasy h = NewRequest(d_.Url, d_.share_, errbuf);
    CURL* c = h.get();
    // A range request from the first missing byte, open-ended while the
    // length is unknown; a stream that starts at byte 0 of an unknown length
    // asks for the whole file.
    std::string range;
    if (d_.declared_ >= 0) {
      range = fmt::format("{}-{}", from_, plan_.back().End);
    } else if (from_ > 0) {
      range = fmt::format("{}-", from_);
    }
    if (!range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &rangeWorker::headerCallback);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &rangeWorker::writeCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    CURLcode rc = curl_easy_perform(c);

    if (rejected_) {
      log("request %s error %s", rejected_);
      return;
    }
    if (d_.stopping_.load(std::memory_order_relaxed) && !done_) return;  // already logged
    if (rc == CURLE_OK || done_) {
      // An unknown length is known once its stream has ended: the body ended
      // here, or the size cap was reached.
      if (accepted_ && d_.declared_ < 0) {
        d_.len_.store(offset_, std::memory_order_release);
      }
      return;
    }
    // A transfer that broke after an accepted head is a read error: the bytes
    // written so far stay counted and the next pass resumes after them.
    if (accepted_) return;
    log("request %s error %s", TransferError(rc, errbuf));
  }

 private:
  void log(const char* format, const core::Error& err) {
    scribe::DefaultLogger()->Logf(kLevelError, format, RedactUrl(d_.Url), err.Message());
  }

  static std::size_t headerCallback(char* p, std::size_t size, std::size_t n, void* self) {
    auto* w = static_cast<rangeWorker*>(self);
    std::size_t bytes = size * n;
    // After the final head only trailers can follow; they change nothing.
    if (w->accepted_ || w->rejected_) return bytes;
    if (w->head_.Feed(headerLine(p, bytes)) != ResponseHead::Line::kEnd || !w->head_.FinalEnd()) {
      return bytes;
    }
    w->rejected_ = w->accept();
    w->accepted_ = !w->rejected_;
    return w->rejected_ ? 0 : bytes;  // 0 aborts: nothing of a refused answer is read
  }

  // Decides on the final head; returns why it is refused, or no error.
  core::Error accept() {
    long status = head_.Status();
    std::int64_t declared = d_.declared_;
    if (status == 206) {
      auto cr = ParseContentRange(head_.Field("content-range").value_or(""));
      if (!cr) return core::Error::New("HTTP 206 answer without a valid Content-Range");
      if (cr->start != from_) {
        return core::Errorf("answer starts at byte {}, not at the requested {}", cr->start, from_);
      }
      if (declared >= 0 && cr->total >= 0 && cr->total != declared) {
        return core::Errorf("file changed on the server: length {} instead of {}", cr->total,
                            declared);
      }
      offset_ = cr->start;
      return {};
    }
    if (status == 200) {
      if (!stream_) {
        d_.rangeIgnored_.store(true, std::memory_order_relaxed);
        return core::Errorf("server ignored the range request ({})", head_.StatusText());
      }
      if (auto len = declaredLength(head_); declared >= 0 && len && *len != declared) {
        return core::Errorf("file changed on the server: length {} instead of {}", *len, declared);
      }
      offset_ = 0;
      return {};
    }
    return core::Error::New(head_.StatusText());
  }

  static std::size_t writeCallback(char* p, std::size_t size, std::size_t n, void* self) {
    return static_cast<rangeWorker*>(self)->write(std::string_view(p, size * n));
  }

  // Called with up to 1 MiB straight from libcurl's buffer. In range mode
  // that is one positional write and one atomic add; returning less than
  // data.size() ends the transfer.
  std::size_t write(std::string_view data) {
    const std::size_t given = data.size();
    if (!accepted_ || d_.stopping_.load(std::memory_order_relaxed)) return 0;
    while (!data.empty()) {
      while (current_ < plan_.size() && offset_ > plan_[current_].End) ++current_;
      if (current_ == plan_.size()) {
        done_ = true;  // everything asked for is in; refuse what the server adds
        return 0;
      }
      const Range& r = plan_[current_];
      std::atomic<std::int64_t>& count = d_.counter(firstCounter_ + current_);
      // Only this worker adds to these counters while it runs.
      std::int64_t next = r.Start + count.load(std::memory_order_relaxed);
      std::int64_t limit = std::min(r.End + 1, offset_ + static_cast<std::int64_t>(data.size()));
      if (offset_ < next) {  // already on disk from an earlier pass
        auto skip = static_cast<std::size_t>(std::min(next, limit) - offset_);
        data.remove_prefix(skip);
        offset_ += static_cast<std::int64_t>(skip);
        continue;
      }
      if (offset_ > next) {
        rejected_ = core::Errorf("answer skipped bytes {} to {}", next, offset_ - 1);
        return 0;
      }
      auto take = static_cast<std::size_t>(limit - offset_);
      core::IoResult wr = d_.fh_.WriteAt(data.substr(0, take), offset_);
      if (wr.err) {
        scribe::DefaultLogger()->Logf(kLevelError, "write to file error %s", wr.err.Message());
        d_.setFatal(wr.err);
        return 0;
      }
      // Relaxed is enough: the reporter only needs an untorn value, and the
      // run loop reads after joining this thread.
      count.fetch_add(static_cast<std::int64_t>(take), std::memory_order_relaxed);
      offset_ += static_cast<std::int64_t>(take);
      data.remove_prefix(take);
    }
    if (offset_ > plan_.back().End) done_ = true;
    return given;
  }

  Downloader& d_;
  const std::vector<Range> plan_;
  const std::size_t firstCounter_;
  const std::int64_t from_;
  const bool stream_;
  ResponseHead head_;
  bool accepted_ = false;
  bool done_ = false;
  core::Error rejected_;
  std::size_t current_ = 0;
  std::int64_t offset_ = 0;
};

Downloader::Downloader(std::string url, std::string file, std::int32_t pts, std::int64_t max,
                       int processors)
    : Url(std::move(url)), File(std::move(file)), pts_(pts), max_(max), processors_(processors) {}

Downloader::~Downloader() = default;

std::vector<Range> Downloader::getRange(std::int64_t length) const {
  std::int64_t n = pts_ > 0 ? std::min<std::int64_t>(pts_, processors_) : processors_;
  std::int64_t step = length / n;
  std::vector<Range> plan;
  std::int64_t start = 0;
  for (;;) {
    std::int64_t end = start + step;
    if (end >= length) break;
    plan.push_back({start, end});
    start = end + 1;
  }
  plan.push_back({start, length - 1});
  return plan;
}

core::Error Downloader::probe() {
  // libcurl would guess a scheme for "example.com/f"; only an explicit
  // http:// or https:// URL is taken.
  if (core::Error err = CheckScheme(Url)) return err;
  char errbuf[CURL_ERROR_SIZE];
  CurlEasy h = NewRequest(Url, share_, errbuf);
  CURL* c = h.get();
  struct ProbeState {
    ResponseHead head;
    bool headDone = false;
  } state;
  auto onHeader = +[](char* p, std::size_t size, std::size_t n, void* self) -> std::size_t {
    auto* s = static_cast<ProbeState*>(self);
    if (s->head.Feed(headerLine(p, size * n)) == ResponseHead::Line::kEnd && s->head.FinalEnd()) {
      s->headDone = true;
      return 0;  // stop here: the probe never reads the body
    }
    return size * n;
  };
  auto onBody = +[](char*, std::size_t, std::size_t, void*) -> std::size_t { return 0; };
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  CURLcode rc = curl_easy_perform(c);
  if (!state.headDone) {
    return rc != CURLE_OK ? TransferError(rc, errbuf) : core::Error::New("no answer");
  }
  long status = state.head.Status();
  if (status < 200 || status > 299) return core::Error::New(state.head.StatusText());

  std::int64_t length = declaredLength(state.head).value_or(-1);
  declared_ = length;
  if (File.empty()) {
    char* effective = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
    std::string name = NameFromPath(urlPath(effective != nullptr ? effective : Url.c_str()));
    if (auto cd = state.head.Field("content-disposition")) {
      if (auto fromHeader = NameFromDisposition(*cd)) name = *fromHeader;
    }
    if (core::Error err = CheckOutputName(name)) {
      setFatal(err);
      return err;
    }
    File = name;
  }
  if (max_ > 0 && length >= max_) length = max_;
  if (core::Error err = openOutput()) {
    setFatal(err);
    return err;
  }
  len_.store(length, std::memory_order_release);
  probed_ = true;
  return {};
}

core::Error Downloader::openOutput() {
  auto [f, err] = core::File::Open(File, O_RDWR | O_CREAT, 0644);
  if (err) return err;
  fh_ = std::move(f);
  return {};
}

void Downloader::down(int index, std::int64_t start, std::int64_t end) {
  auto i = static_cast<std::size_t>(index);
  std::int64_t origin = start - counter(i).load(std::memory_order_relaxed);
  rangeWorker(*this, {Range{origin, end}}, i, start, false).Run();
}

void Downloader::stream(const std::vector<Range>& plan) {
  std::vector<Range> ranges = plan;
  if (len_.load(std::memory_order_relaxed) < 0) {
    // Unknown length: one open-ended range, bounded only by the cap (its
    // End + 1 must still fit in 64 bits).
    ranges = {Range{0, max_ > 0 ? max_ - 1 : std::numeric_limits<std::int64_t>::max() - 1}};
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    std::int64_t next = ranges[i].Start + counter(i).load(std::memory_order_relaxed);
    if (next <= ranges[i].End) {
      rangeWorker(*this, ranges, 0, next, true).Run();
      return;
    }
  }
}

core::Error Downloader::Down() {
  switched_ = false;
  if (!probed_) {
    if (core::Error err = probe()) return err;
  }
  std::int64_t length = len_.load(std::memory_order_relaxed);
  std::vector<Range> plan = getRange(length);
  if (tasks_.load(std::memory_order_relaxed) == nullptr) {
    taskStorage_ = std::make_unique<std::atomic<std::int64_t>[]>(plan.size());
    taskCount_.store(plan.size(), std::memory_order_relaxed);
    tasks_.store(taskStorage_.get(), std::memory_order_release);
  }

  if (length < 0 || rangeIgnored_.load(std::memory_order_relaxed)) {
    stream(plan);
    return {};
  }
  {
    // The pass waits for every worker it started: the jthreads join when
    // this vector is destroyed.
    std::vector<std::jthread> workers;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      std::int64_t start = plan[i].Start + counter(i).load(std::memory_order_relaxed);
      if (start <= plan[i].End) {
        workers.emplace_back([this, i, start, end = plan[i].End] {
          down(static_cast<int>(i), start, end);
        });
      }
    }
  }
  switched_ = rangeIgnored_.load(std::memory_order_relaxed);
  return {};
}

void Downloader::End() {
  if (!fh_.IsOpen()) return;
  (void)fh_.Sync();
  (void)fh_.Close();
}

void Downloader::setFatal(core::Error err) {
  std::lock_guard lock(fatalMu_);
  if (!fatal_) fatal_ = std::move(err);
  stopping_.store(true, std::memory_order_relaxed);
}

std::int64_t Downloader::Total() const {
  std::atomic<std::int64_t>* tasks = tasks_.load(std::memory_order_acquire);
  if (tasks == nullptr) return 0;
  std::size_t n = taskCount_.load(std::memory_order_relaxed);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += tasks[i].load(std::memory_order_relaxed);
  return total;
}

bool Downloader::Complete() const {
  if (tasks_.load(std::memory_order_acquire) == nullptr) return false;
  std::int64_t length = Length();
  return length >= 0 && length - Total() <= 0;
}

void Downloader::UpdateRate(std::stop_token stop, Ticker::Source clock) {
  Ticker ticker(std::chrono::seconds(1), std::move(clock));
  std::int64_t previous = 0;
  while (ticker.Wait(stop)) {
    std::int64_t total = Total();
    scribe::DefaultLogger()->Logf(kLevelInfo, "%s", ProgressText(total, Length(), total - previous));
    previous = total;
  }
}

}  // namespace quayc
