// rapt's entry point: banner, options, configuration, log set-up, then
// download passes until every byte is in, and a one-line summary.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cmd/quayc/attempts.h"
#include "cmd/quayc/client_downloader.h"
#include "cmd/quayc/exit_status.h"
#include "cmd/quayc/http/digest.h"
#include "cmd/quayc/machine.h"
#include "cmd/quayc/option_parser.h"
#include "cmd/quayc/output/output_file.h"
#include "cmd/quayc/process.h"
#include "cmd/quayc/program.h"
#include "cmd/quayc/report/progress_text.h"
#include "cmd/quayc/report/repeated_log.h"
#include "cmd/quayc/report/report_columns.h"
#include "cmd/quayc/report/run_stats.h"
#include "cmd/quayc/report/safe_text.h"
#include "cmd/quayc/stop_signals.h"
#include "cmd/quayc/transfer/curl_handle.h"
#include "cmd/quayc/transfer/curl_transfer.h"
#include "cmd/quayc/transfer/http_client.h"
#include "cmd/quayc/transfer/rate_limit.h"
#include "cmd/quayc/transfer/request_headers.h"
#include "cmd/quays/env/config.h"
#include "util/core/file.h"
#include "util/core/stop_wait.h"
#include "util/scribe/scribe.h"
#include "util/units/size.h"

namespace {

using quayc::kProgramName;
using quayc::kVersion;
using scribe::kLevelError;
using scribe::kLevelInfo;
using scribe::kLevelWarn;

struct Options {
  std::string url;
  std::string file;
  std::int32_t threads = 0;
  std::int64_t max = 0;  // -s and -m both write here; the later one wins
  std::vector<transfer::Header> headers;
  std::vector<std::string> mirrors;  // -mirror, in order
  bool json = false;
  std::int64_t rate = 0;  // bytes per second; 0: no limit
  std::optional<http::ExpectedDigest> checksum;
  std::int32_t stall = 0;           // seconds; 0 or less: never
  std::int32_t tries = 0;           // failed attempts in a row before giving up; 0 or less: never
  std::int32_t maxConnections = 0;  // 0 or less: as many as -t and the processors allow
  // The arguments after the first that is not an option, as they may be
  // shown; empty when there are none.
  std::string ignored;
};

void printTo(core::File& f, std::string_view text) { (void)f.Write(text); }

// What continues a download whose state is kept, for the line that ends
// it early. A name the server chose is always created new, so the same
// command would start over in name.1: the user is told the name to give.
std::string continueHint(const quayc::Downloader& d, const std::string& file) {
  if (!d.StateKept()) return "";
  return file.empty() ? fmt::format("; run again with -o {} to continue the download",
                                    report::QuoteRemote(d.File))
                      : "; run the same command again to continue the download";
}

// A line of the console that is no log record (the banner, a configuration
// error), as a JSON object under -json, so that every line of the log
// console reads as one.
std::string consoleLine(bool json, std::string text, nlohmann::json object) {
  if (!json) return text + "\n";
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string banner(bool json) {
  return consoleLine(json, fmt::format("[{}] [ver:{}]", kProgramName, kVersion),
                     {{"program", kProgramName}, {"version", kVersion}});
}

// The status of a run that ends on a fault: its reader gone, a mismatch, or
// a local one.
int faultStatus(const core::Error& err) {
  if (err == output::ErrReaderGone) return quayc::kExitReaderGone;
  if (err == output::ErrDigestMismatch) return quayc::kExitMismatch;
  if (err == quayc::ErrNoSource) return quayc::kExitGaveUp;
  return quayc::kExitLocalFault;
}

// Exits like the option parser: 0 after help, 2 after an error, each after
// the banner on standard output.
Options parseOptions(const std::vector<std::string>& argv) {
  Options o;
  std::string checksum;
  quayc::OptionSet set;
  set.Func(
      "header", "string", "request header \"Name: value\" sent with every request; may be repeated",
      [&o](const std::string& value) {
        transfer::Header h;
        std::string refused = transfer::ParseHeader(value, h);
        if (refused.empty()) o.headers.push_back(std::move(h));
        return refused;
      },
      quayc::OptionSet::Echo::kHidden);
  set.Bool(&o.json, "json", false, "write each log line as one JSON object");
  set.Func("limit-rate", "rate",
           "cap the whole download at this many bytes per second; K, M, G for powers of 1024",
           [&o](const std::string& value) {
             std::string refused;
             if (auto rate = transfer::ParseRate(value, refused)) o.rate = *rate;
             return refused;
           });
  set.String(&checksum, "checksum", "",
             "check the file's checksum, ALGO:HEX (md5, sha1, sha256, sha512)");
  set.Int64(&o.max, "m", 0, "max download bytes");
  set.Int32(&o.maxConnections, "max-connections", 0,
            "the most connections a download may grow to while more bring more, not capped by "
            "the processors (0: no growth)");
  set.Func("mirror", "url",
           "another http[s] URL of the same file, asked for ranges beside -u; may be repeated",
           [&o](const std::string& value) {
             o.mirrors.push_back(value);
             return std::string();
           });
  set.String(&o.file, "o", quayc::NullDevice(), "save to filename");
  set.Int64(&o.max, "s", 0, "download bytes at");
  set.Int32(&o.stall, "stall", 60, "seconds without a byte before a connection is dropped");
  set.Int32(&o.threads, "t", 3, "download thread number");
  set.Int32(&o.tries, "tries", 0,
            "give up after this many attempts in a row that bring no byte (0: never)");
  set.String(&o.url, "u", "", "http[s] link url");
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  quayc::OptionSet::Outcome outcome = set.Parse(args);
  if (outcome.status == quayc::OptionSet::Status::kOk && !checksum.empty()) {
    auto [digest, err] = http::ParseChecksum(checksum);
    if (err) {
      outcome = {quayc::OptionSet::Status::kError,
                 fmt::format("invalid value {} for flag -checksum: {}",
                             report::QuoteRemote(checksum), err.Message())};
    } else {
      o.checksum = std::move(digest);
    }
  }
  // A URL that can never be fetched would be retried for ever: it is a bad
  // command line. The usage follows only when there is none.
  bool usage = true;
  if (outcome.status == quayc::OptionSet::Status::kOk) {
    if (o.url.empty()) {
      outcome = {quayc::OptionSet::Status::kError,
                 set.Rest().empty() ? "no URL given: -u names the http:// or https:// URL to fetch"
                                    : "no URL given: the URL goes after -u (rapt -u URL)"};
    } else if (core::Error bad = transfer::CheckUrl(o.url)) {
      outcome = {
          quayc::OptionSet::Status::kError,
          fmt::format("invalid value {} for flag -u: {}", report::QuoteUrl(o.url), bad.Message())};
      usage = false;
    }
    for (const std::string& mirror : o.mirrors) {
      if (outcome.status != quayc::OptionSet::Status::kOk) break;
      if (core::Error bad = transfer::CheckUrl(mirror)) {
        outcome = {quayc::OptionSet::Status::kError,
                   fmt::format("invalid value {} for flag -mirror: {}", report::QuoteUrl(mirror),
                               bad.Message())};
        usage = false;
      }
    }
  }
  if (outcome.status == quayc::OptionSet::Status::kOk) {
    o.ignored = set.RestText(report::QuoteUrl);
    return o;
  }
  printTo(core::File::Stdout(), banner(o.json));
  if (outcome.status == quayc::OptionSet::Status::kError) {
    printTo(core::File::Stderr(), outcome.error + "\n");
  }
  if (usage) {
    printTo(core::File::Stderr(),
            set.Usage(!argv.empty() ? std::string_view(argv[0]) : kProgramName));
  }
  std::exit(outcome.status == quayc::OptionSet::Status::kHelp ? quayc::kExitDone
                                                              : quayc::kExitUsage);
}

// Reads ./config.json and sets the log up by it (under -json, as JSON
// lines), then says what follows a stray argument. False, once the line that
// says why is on console, when the configuration cannot be read.
bool startLog(const Options& opts, core::File& console) {
  auto [config, err] = env::Load("");
  if (err) {
    const std::string line = fmt::format("配置出错,{}", report::EscapeMessage(err.Message()));
    printTo(console, consoleLine(opts.json, line, {{"message", line}}));
    return false;
  }
  // Such a name switches logging off: this line is said before.
  if (const std::string unknown = env::UnknownLevelLine(*config); !unknown.empty()) {
    printTo(core::File::Stderr(), consoleLine(opts.json, unknown, {{"message", unknown}}));
  }
  scribe::Init(*config);
  if (opts.json) {
    // The logging library's own JSON lines: the text of each record is its
    // "message", and the progress lines and the summary carry their figures
    // as "columns".
    scribe::DefaultLogger()->SetFormatter(scribe::DefaultLogger()->RegisteredFormatter("json"));
  }
  // Options given after a stray argument are dropped, by the parser's rule;
  // a header or an output dropped unsaid would go unnoticed.
  if (!opts.ignored.empty()) {
    scribe::DefaultLogger()->Logf(
        kLevelWarn,
        "ignored what follows the options, which end at the first argument that is not one: %s",
        opts.ignored);
  }
  return true;
}

// Data written into the file the log lines go to would be interleaved with
// them: false, said, when the output is that file.
bool outputApart(const Options& opts, core::File& console, bool fileOnStdout) {
  core::Error clash = output::CheckOutputTarget(opts.file, scribe::LogFiles(), console,
                                                fileOnStdout ? "standard error" : "standard output");
  if (!clash) return true;
  scribe::DefaultLogger()->Logf(kLevelError, "download failed,%s", clash.Message());
  // Standard output may be that very file: say it where it can be seen.
  if (!fileOnStdout) {
    printTo(core::File::Stderr(), fmt::format("download failed,{}\n", clash.Message()));
  }
  return false;
}

// The downloader of the run, its sources and options set. Every request
// carries settings; stats counts them for the summary.
std::unique_ptr<quayc::Downloader> makeDownloader(const Options& opts,
                                                  transfer::RequestSettings settings) {
  // A credential the user gave goes to each source's own origin only when
  // it is -u's: a mirror elsewhere is another party.
  std::vector<std::pair<std::string, transfer::RequestSettings>> mirrors;
  for (const std::string& mirror : opts.mirrors) {
    transfer::RequestSettings theirs = settings;
    if (!transfer::SameOrigin(opts.url, mirror)) {
      std::erase_if(theirs.Headers,
                    [](const transfer::Header& h) { return transfer::IsCredential(h.Name); });
    }
    mirrors.emplace_back(mirror, std::move(theirs));
  }
  auto d = std::make_unique<quayc::Downloader>(
      opts.url, opts.file, opts.threads, opts.max, quayc::AvailableProcessors(),
      transfer::CurlTransfers(opts.url, std::move(settings)));
  for (auto& [mirror, theirs] : mirrors) {
    d->AddMirror(mirror, transfer::CurlTransfers(mirror, std::move(theirs)));
  }
  if (opts.checksum) d->Check(*opts.checksum);
  if (opts.rate > 0) d->CapRate(opts.rate);
  if (opts.tries > 0) d->CountAttempts();
  if (opts.maxConnections > 0) d->MaxConnections(opts.maxConnections);
  // Said once: a -t the processors lower would otherwise go unnoticed.
  if (const int processors = quayc::AvailableProcessors(); opts.threads > processors) {
    scribe::DefaultLogger()->Logf(
        kLevelInfo, "-t %d capped at %d, one connection per processor%s", opts.threads, processors,
        opts.maxConnections > processors
            ? fmt::format("; -max-connections {} may add more while they bring more",
                          opts.maxConnections)
            : std::string("; -max-connections lets a download run more connections than "
                          "processors"));
  }
  return d;
}

// What the passes of a run came to: its exit status so far, and, when it
// gave up, the last failure and whether it was a certificate no trusted
// root vouches for.
struct passesEnd {
  int Status = quayc::kExitDone;
  struct failure {
    std::string Text;
    bool Untrusted = false;
  };
  std::optional<failure> GaveUp;
};

// Runs passes of d until every byte is in, the run is stopped, a fault no
// retry can mend, or attempts gives up.
passesEnd runPasses(quayc::Downloader& d, const Options& opts, const report::RunStats& stats,
                    quayc::Attempts& attempts, std::stop_token runStop) {
  // A probe that keeps failing is said as a request error is: once, then
  // counted while it repeats within the window, the count said later.
  report::RepeatedLog failures;
  passesEnd end;
  while (!d.Complete() && !runStop.stop_requested()) {
    const std::int64_t before = d.Total();
    const std::int64_t refusedBefore = stats.Read().CertificatesRefused;
    core::Error passErr = d.Down();
    if (runStop.stop_requested()) break;
    if (passErr) {
      // Outside text is escaped where an error is made; this pass catches
      // any that was not.
      failures.Log(kLevelError, "download failed," + report::EscapeMessage(passErr.Message()));
    }
    if (d.Fatal()) {
      // The output cannot be opened or written, or its reader went away: no
      // retry can mend that.
      end.Status = faultStatus(d.Fatal());
      break;
    }
    if (!d.Complete() &&
        attempts.Count(quayc::Attempts::Judge(static_cast<bool>(passErr), d.Total() != before,
                                              d.Changed() || d.Switched()))) {
      // Said once the state is saved.
      end.GaveUp = passesEnd::failure{
          .Text = passErr ? report::EscapeMessage(passErr.Message()) : d.LastRequestError(),
          .Untrusted = stats.Read().CertificatesRefused > refusedBefore};
      end.Status = quayc::kExitGaveUp;
      break;
    }
    // A failed pass, or one that added nothing, pauses before the next so a
    // failing server is not hammered; a pass that changed the fetch mode
    // goes on at once. Counting attempts, a worker answered 429 or 503 left
    // its pass, so its wait comes here, even after a pass that brought bytes.
    if (passErr || d.Changed() || (!d.Complete() && d.Total() == before && !d.Switched()) ||
        (opts.tries > 0 && !d.Complete() && d.Busy())) {
      // A server that answered 429 or 503 with Retry-After is given the time
      // it asked for. A stop signal ends the pause at once.
      core::WaitFor(runStop,
                    std::max(quayc::kRetryPause, d.RetryAfter().value_or(std::chrono::seconds(0))));
    }
  }
  failures.Flush();
  return end;
}

// The lines that end a run: with mirrors, what each source brought, then
// the summary of the run that took seconds and ends with status.
void logSummary(const quayc::Downloader& d, const Options& opts,
                const report::RunStats::Figures& figures, double seconds, int status) {
  const std::int64_t total = d.Total();
  const std::int64_t len = d.Length();
  // The rate is of the bytes this run fetched, not of those found on disk.
  const auto rate =
      seconds > 0 ? static_cast<std::int64_t>(static_cast<double>(total - d.Resumed()) / seconds)
                  : 0;
  std::vector<report::SourceSummary> sources;
  if (!opts.mirrors.empty()) {
    int number = 0;
    for (const quayc::Sources::Figures& f : d.SourceFigures()) {
      ++number;
      sources.push_back({f.Url, f.Bytes, f.Requests, f.Dropped});
      std::string line = fmt::format("source {} {} brought {} in {} requests", number, f.Url,
                                     units::FormatFileSize(f.Bytes), f.Requests);
      if (!f.Dropped.empty()) {
        line += ", then was dropped: " + report::EscapeMessage(f.Dropped);
      }
      scribe::DefaultLogger()->Logf(kLevelInfo, "%s", line);
    }
  }
  const report::Summary summary{.Url = report::RedactUrl(d.Url),
                                .Output = d.File,
                                .Fetched = total - d.Resumed(),
                                .Total = total,
                                .Length = len,
                                .Seconds = seconds,
                                .Rate = rate,
                                .Connections = d.MostConnections(),
                                .ConnectionsOpened = figures.Connections,
                                .Requests = figures.Requests,
                                .Retried = d.Retried(),
                                .HttpVersion = figures.HttpVersion,
                                .FirstByteSeconds = figures.FirstByteSeconds,
                                .ExitStatus = status,
                                .Sources = std::move(sources)};
  scribe::DefaultLogger()->Logf(kLevelInfo, "%s", report::SummaryText(total, len, rate),
                                report::SummaryColumns(summary));
}

}  // namespace

int main(int argc, char** argv) {
  // Started with a standard stream closed, or writing into a pipe that
  // breaks, the run must neither mix log lines into its output nor die
  // half-way.
  quayc::GuardStandardStreams();
  const Options opts = parseOptions(quayc::CommandLine(argc, argv));
  // While standard output carries the file, the banner and every log line
  // go to standard error.
  const bool fileOnStdout = output::OutputIsStdout(opts.file);
  if (fileOnStdout) scribe::LogToStderr();
  core::File& console = fileOnStdout ? core::File::Stderr() : core::File::Stdout();
  printTo(console, banner(opts.json));
  if (!startLog(opts, console)) return quayc::kExitLocalFault;
  if (!outputApart(opts, console, fileOnStdout)) return quayc::kExitLocalFault;

  transfer::EnsureCurlGlobalInit();
  // A folder of trust roots the TLS library cannot read is said once, not
  // taken for a verification that never happens.
  if (const std::string roots = transfer::TrustRootsWarning(); !roots.empty()) {
    scribe::DefaultLogger()->Logf(kLevelWarn, "%s", roots);
  }
  // What every request carries, and what the summary counts of them. -stall
  // is libcurl's low-speed limit: the last resort of a download with one
  // connection; with several, a stalled one is replaced much sooner.
  auto stats = std::make_shared<report::RunStats>();
  std::unique_ptr<quayc::Downloader> download = makeDownloader(
      opts, {.Headers = opts.headers,
             .Limit = opts.rate > 0 ? std::make_shared<transfer::RateLimit>(opts.rate) : nullptr,
             .Stats = stats,
             .Limits = {.Stall = std::chrono::seconds(std::max(opts.stall, 0))},
             .UserAgent = quayc::kUserAgent});
  quayc::Downloader& d = *download;
  const auto started = std::chrono::steady_clock::now();
  std::jthread reporter([&d](std::stop_token stop) { d.UpdateRate(stop); });

  // SIGINT, SIGTERM and SIGHUP stop the workers; the run then saves its
  // state and ends with 128 + the signal's number.
  std::stop_source runStop;
  auto [signals, signalErr] = quayc::StopSignals::Install(runStop);
  if (signalErr) {
    scribe::DefaultLogger()->Logf(kLevelError, "%s", signalErr.Message());
  }
  std::stop_callback stopDownload(runStop.get_token(), [&d] { d.Stop(); });

  // Each pass is an attempt at the bytes still missing (see Attempts).
  quayc::Attempts attempts(opts.tries);
  const passesEnd passes = runPasses(d, opts, *stats, attempts, runStop.get_token());
  int status = passes.Status;
  const core::Error ending = d.End();
  if (passes.GaveUp) {
    scribe::DefaultLogger()->Logf(
        kLevelError, "%s",
        quayc::GiveUpText(attempts.Failed(), passes.GaveUp->Text, passes.GaveUp->Untrusted,
                          continueHint(d, opts.file)));
  }
  // A signal that came as the last bytes went in stops nothing: the file is
  // whole.
  if (ending && ending != output::ErrWriteStopped && status == quayc::kExitDone) {
    status = faultStatus(ending);
  }
  if (signals && signals->Signal() != 0 && (!d.Complete() || ending)) {
    status = signals->ExitStatus();
    scribe::DefaultLogger()->Logf(kLevelInfo, "stopped by %s%s", std::string(signals->Name()),
                                  continueHint(d, opts.file));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  logSummary(d, opts, stats->Read(), seconds, status);
  reporter.request_stop();
  return status;
}
