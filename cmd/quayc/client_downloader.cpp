#include "cmd/quayc/client_downloader.h"

#include <fcntl.h>
#include <fmt/printf.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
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

// Files up to this size come through the probe's connection alone: opening
// another takes at least a round trip (more with TLS) while the probe's
// answer is already arriving.
constexpr std::int64_t kSingleStreamMax = 1 << 20;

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

// One GET of the run. Three kinds:
//  - a range worker fetches the rest of one range and accepts only a 206 that
//    starts where it asked;
//  - a stream walks the whole plan sequentially, accepting a whole-file 200
//    as well, skipping bytes the counters already hold and writing only the
//    missing ones;
//  - the probe sends a plain GET, hands its head to the run loop and waits;
//    the run loop then either stops it or lets its body, which starts at
//    byte 0, fill the first range (or the whole plan as a stream), so the
//    probe's connection and bytes are not wasted.
// Whatever it is, it writes nothing outside the ranges it was given.
class Downloader::rangeWorker {
 public:
  rangeWorker(Downloader& d, std::vector<Range> plan, std::size_t firstCounter, std::int64_t from,
              bool stream)
      : d_(d), plan_(std::move(plan)), firstCounter_(firstCounter), from_(from), stream_(stream) {}

  // The probe.
  explicit rangeWorker(Downloader& d) : d_(d), probe_(true) {}

  void Run() {
    char errbuf[CURL_ERROR_SIZE];
    CurlEasy h = NewRequest(d_.Url, d_.share_, errbuf);
    CURL* c = h.get();
    handle_ = c;
    // A range request from the first missing byte, open-ended while the
    // length is unknown; a stream that starts at byte 0 of an unknown length
    // asks for the whole file, and so does the probe.
    std::string range;
    if (!probe_ && d_.declared_ >= 0) {
      range = fmt::format("{}-{}", from_, plan_.back().End);
    } else if (!probe_ && from_ > 0) {
      range = fmt::format("{}-", from_);
    }
    if (!range.empty()) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &rangeWorker::headerCallback);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &rangeWorker::writeCallback);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    CURLcode rc = curl_easy_perform(c);

    if (probe_) {
      std::lock_guard lock(probeMu_);
      if (probeState_ == probeState::kWaiting) {
        // No head came: the run loop reports this as the pass's error.
        probeError_ = rc != CURLE_OK ? TransferError(rc, errbuf) : core::Error::New("no answer");
        probeState_ = probeState::kEnded;
        probeCv_.notify_all();
        return;
      }
      if (probeState_ == probeState::kStop) return;
    }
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

  // The run loop's side of the probe. AwaitHead blocks until the final head
  // is in (true; the probe then waits inside its header callback, so Head
  // and EffectiveUrl may be read) or the transfer ended without one (false;
  // see ProbeError). Then exactly one of Continue or Stop releases it.
  bool AwaitHead() {
    std::unique_lock lock(probeMu_);
    probeCv_.wait(lock, [this] { return probeState_ != probeState::kWaiting; });
    return probeState_ == probeState::kHeadIn;
  }
  const ResponseHead& Head() const { return head_; }
  const std::string& EffectiveUrl() const { return effectiveUrl_; }
  const core::Error& ProbeError() const { return probeError_; }
  void Continue(std::vector<Range> plan, std::size_t firstCounter, bool stream) {
    std::lock_guard lock(probeMu_);
    plan_ = std::move(plan);
    firstCounter_ = firstCounter;
    stream_ = stream;
    probeState_ = probeState::kContinue;
    probeCv_.notify_all();
  }
  void Stop() {
    std::lock_guard lock(probeMu_);
    if (probeState_ == probeState::kHeadIn) probeState_ = probeState::kStop;
    probeCv_.notify_all();
  }

 private:
  enum class probeState { kWaiting, kHeadIn, kContinue, kStop, kEnded };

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
    if (w->probe_) return w->handOver() ? bytes : 0;
    w->rejected_ = w->accept();
    w->accepted_ = !w->rejected_;
    return w->rejected_ ? 0 : bytes;  // 0 aborts: nothing of a refused answer is read
  }

  // The probe's final head is in: publish it and wait for the run loop.
  bool handOver() {
    char* url = nullptr;
    curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &url);
    std::unique_lock lock(probeMu_);
    if (url != nullptr) effectiveUrl_ = url;
    probeState_ = probeState::kHeadIn;
    probeCv_.notify_all();
    probeCv_.wait(lock, [this] {
      return probeState_ == probeState::kContinue || probeState_ == probeState::kStop;
    });
    if (probeState_ == probeState::kStop) return false;  // never reads the body
    // The answer to a plain GET that the run loop lets through is a 200:
    // its body is the file from byte 0.
    accepted_ = true;
    offset_ = 0;
    return true;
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
  // Fixed at construction, or for the probe by Continue before its body is
  // read; only the worker's own thread reads them afterwards.
  std::vector<Range> plan_;
  std::size_t firstCounter_ = 0;
  std::int64_t from_ = 0;
  bool stream_ = false;
  const bool probe_ = false;
  CURL* handle_ = nullptr;
  // The probe's hand-over to the run loop; probeMu_ guards the three below
  // and, until Continue, plan_, firstCounter_ and stream_.
  std::mutex probeMu_;
  std::condition_variable probeCv_;
  probeState probeState_ = probeState::kWaiting;
  core::Error probeError_;
  std::string effectiveUrl_;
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

core::Error Downloader::probe(const rangeWorker& probe) {
  const ResponseHead& head = probe.Head();
  long status = head.Status();
  if (status < 200 || status > 299) return core::Error::New(head.StatusText());

  std::int64_t length = declaredLength(head).value_or(-1);
  declared_ = length;
  if (File.empty()) {
    std::string name = NameFromPath(urlPath(probe.EffectiveUrl().c_str()));
    if (auto cd = head.Field("content-disposition")) {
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
  // Reserving the length up front lets a disk that is too small fail the run
  // before any transfer, and takes block allocation off the workers' write
  // path, where parallel writers of one file otherwise queue on its lock.
  if (core::Error err = fh_.Allocate(length)) {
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

std::vector<Range> Downloader::streamRanges(std::vector<Range> plan) const {
  if (len_.load(std::memory_order_relaxed) >= 0) return plan;
  // Unknown length: one open-ended range, bounded only by the cap (its
  // End + 1 must still fit in 64 bits).
  return {Range{0, max_ > 0 ? max_ - 1 : std::numeric_limits<std::int64_t>::max() - 1}};
}

void Downloader::stream(const std::vector<Range>& ranges) {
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
  // The probe, while one runs: its thread is declared after it, so it is
  // joined before the worker is destroyed, on every way out.
  std::unique_ptr<rangeWorker> first;
  std::jthread firstThread;
  if (!probed_) {
    // libcurl would guess a scheme for "example.com/f"; only an explicit
    // http:// or https:// URL is taken.
    if (core::Error err = CheckScheme(Url)) return err;
    first = std::make_unique<rangeWorker>(*this);
    firstThread = std::jthread([w = first.get()] { w->Run(); });
    if (!first->AwaitHead()) {
      firstThread.join();
      return first->ProbeError();
    }
    if (core::Error err = probe(*first)) {
      first->Stop();
      return err;
    }
  }

  std::int64_t length = len_.load(std::memory_order_relaxed);
  std::vector<Range> plan = getRange(length);
  if (tasks_.load(std::memory_order_relaxed) == nullptr) {
    taskStorage_ = std::make_unique<std::atomic<std::int64_t>[]>(plan.size());
    taskCount_.store(plan.size(), std::memory_order_relaxed);
    tasks_.store(taskStorage_.get(), std::memory_order_release);
  }
  const bool streaming = length < 0 || rangeIgnored_.load(std::memory_order_relaxed);
  const std::vector<Range> ranges = streaming ? streamRanges(plan) : plan;

  // The probe's body is the file from byte 0 when it answered 200: it fills
  // the first range, or everything when the pass streams or the file is so
  // small that another connection would cost more than it saves.
  std::size_t covered = 0;
  if (first) {
    if (first->Head().Status() == 200 && ranges[0].Start <= ranges[0].End) {
      const bool whole = streaming || length <= kSingleStreamMax;
      covered = whole ? ranges.size() : 1;
      first->Continue(whole ? ranges : std::vector<Range>{ranges[0]}, 0, whole);
    } else {
      first->Stop();
    }
  }
  if (streaming) {
    if (covered == 0) stream(ranges);
    return {};
  }
  {
    // The pass waits for every worker it started: the jthreads join when
    // this vector is destroyed.
    std::vector<std::jthread> workers;
    for (std::size_t i = covered; i < plan.size(); ++i) {
      std::int64_t start = plan[i].Start + counter(i).load(std::memory_order_relaxed);
      if (start <= plan[i].End) {
        workers.emplace_back(
            [this, i, start, end = plan[i].End] { down(static_cast<int>(i), start, end); });
      }
    }
    if (firstThread.joinable()) firstThread.join();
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
    scribe::DefaultLogger()->Logf(kLevelInfo, "%s",
                                  ProgressText(total, Length(), total - previous));
    previous = total;
  }
}

}  // namespace quayc
