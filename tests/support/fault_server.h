// FaultServer: an HTTP/1.1 server on 127.0.0.1 serving one in-memory body
// and misbehaving on demand, for end-to-end tests of the downloader. One
// thread accepts, one serves each keep-alive connection; all members are
// thread-safe; the destructor ends every answer under way and joins.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// How the body of a 200/206 answer is delimited.
enum class BodyFraming {
  kContentLength,  // Content-Length; Range honoured (206) unless IgnoreRange
  kChunked,        // Transfer-Encoding: chunked; Range ignored (always 200)
  kUntilClose,     // neither header: the body ends when the server closes; always 200
};

// A digest field an answer carries: none, a right one, or one that does
// not match (the right one's digest with its first byte inverted).
enum class DigestField { kNone, kRight, kWrong };

// What the server does. Each request reads the options current when it
// arrives, so SetOptions between (or during) rounds takes effect at once.
struct FaultOptions {
  // The request target (path and query, as sent) that serves the body; empty
  // serves it at every target. /redirect/N is routed first (below); any other
  // target is answered 404.
  std::string BodyPath = "/file";
  BodyFraming Framing = BodyFraming::kContentLength;

  // Dropping the connection in the middle of a GET body answer (200 or 206,
  // the answer to a rangeless probe included). Answers that carry the body
  // are numbered from 1 in the order they are made (ClearRecords restarts).
  // DropAfterBytes >= 0 closes the connection once that many bytes of each
  // answer's body have been sent (a value at or past the answer's body length
  // drops nothing); otherwise DropProbability is the chance for each answer
  // to be closed at a point drawn uniformly from [0, body length) by an RNG
  // seeded with Seed (reseeded on every SetOptions). DropLimit >= 0 spares
  // every answer numbered above it. DropWithReset closes with a TCP reset
  // (RST) instead of an orderly close (FIN); the reset discards what the
  // kernel had not yet sent, so the client may get fewer bytes than that.
  std::int64_t DropAfterBytes = -1;
  double DropProbability = 0;
  std::uint64_t Seed = 1;
  std::int64_t DropLimit = -1;
  bool DropWithReset = false;

  // Answer every GET of the body with 200 and the whole body, Range or not.
  bool IgnoreRange = false;

  // A 206 answer carries OverrunBytes more bytes past the range's end: the
  // body's bytes that follow it, then zero bytes past the body's end. With
  // OverrunDeclared the Content-Length counts them (Content-Range still names
  // the requested range); without it the Content-Length is the range's and
  // the extra bytes follow anyway, after which the server closes the
  // connection, since its framing is broken.
  std::int64_t OverrunBytes = 0;
  bool OverrunDeclared = true;

  // A 206 answer whose Content-Range names only the first ContentRangeShort
  // (> 0) bytes of the range it serves ("bytes S-(S+N-1)/total"), while its
  // Content-Length and body still carry the whole range: a range that ends
  // before its body does. A value at or past the range's length names the
  // range as it is.
  std::int64_t ContentRangeShort = 0;
  // 206 answers framed with Transfer-Encoding: chunked instead of a
  // Content-Length (with kContentLength framing; Range stays honoured), so
  // the body's length shows only from the stream. Combines with the other
  // faults of a 206: OverrunBytes are sent as part of the chunked body
  // (OverrunDeclared then changes nothing), ContentRangeShort, RangeOffsetShift
  // and TotalPerAnswer change the Content-Range as usual. 200 answers keep
  // their Content-Length.
  bool ChunkedPartial = false;
  // A 206 answer serves the range from RangeOffsetShift bytes later than
  // asked (earlier when negative): Content-Range names the shifted start and
  // the body holds the bytes from there to the range's end. The shifted start
  // stays within the body (byte 0 to its last byte) and the answer carries at
  // least one byte: when the start passes the range's end, the answer is the
  // one byte at the shifted start.
  std::int64_t RangeOffsetShift = 0;

  // Status answered to every request (0: none), with a small HTML body.
  int Status = 0;
  // Status answered to a request for the body without a Range header (the
  // downloader's probe), with a small HTML body; ranged requests are served.
  int ProbeStatus = 0;
  // A request for the body without a Range header (the probe) is answered
  // only once this many connections have been accepted (or after 5 s): the
  // client's other connections are then known to have been made while the
  // probe waited for its head. 0 answers at once.
  int ProbeWaitsForConnections = 0;
  // Status answered to every request for the body that carries a Range
  // header (whatever its value, If-Range or not), with a small HTML body;
  // requests without one (the probe) are served. A 416 carries
  // "Content-Range: bytes */<total>", total being DeclaredTotal when set,
  // else the body's size; a 503 carries Retry-After as RetryAfter says.
  int RangedStatus = 0;
  // Every Nth request (N, 2N, ... counted over all requests) is answered 503.
  int Every503 = 0;
  // A request for the body that arrives while this many answers of the
  // body (200 or 206) are being sent is answered 503, as a server that
  // serves a client only so many connections at once; 0: any number.
  int MaxAnswersAtOnce = 0;

  // The total named in Content-Range ("bytes a-b/<total>") when >= 0, in
  // place of the body's size: the file "changed" since the probe. A range
  // that starts at or past the end of the current body (after any
  // replacement) is answered 416 with "Content-Range: bytes */<total>", this
  // total or, when unset, the current body's size.
  std::int64_t DeclaredTotal = -1;

  // GET /redirect/N (N >= 1) answers RedirectStatus with a Location to
  // /redirect/N-1, and /redirect/1 to BodyPath (/file when BodyPath is
  // empty), so N redirects reach the body; /redirect/0 serves the body
  // itself. AbsoluteRedirects writes http://127.0.0.1:<port><path> instead of
  // the bare path. LastRedirectLocation, when not empty, is sent verbatim as
  // the Location of /redirect/1 (e.g. "file:///etc/passwd").
  int RedirectStatus = 302;
  bool AbsoluteRedirects = false;
  std::string LastRedirectLocation{};

  // Sent as "Content-Disposition: <value>" on body answers (bytes as given).
  std::optional<std::string> ContentDisposition{};
  // Raw header lines ("Name: value", no CRLF) added to every answer, after
  // the server's own: a hostile server's choice of headers. Any bytes but
  // CR/LF make sense, a line that only looks like a status line
  // ("HTTP/1.1 200 OK: x") or a coding of the body ("Transfer-Encoding:
  // gzip", with kUntilClose framing and a GzipMember body) included.
  std::vector<std::string> ExtraHeaders{};

  // Body bytes per second on each connection (0: as fast as possible).
  std::int64_t RateLimit = 0;

  // Replaces the reason phrase of every status line (any bytes but CR/LF
  // make sense, an ESC included); empty keeps the standard phrase.
  std::string Reason{};

  // Links of uneven speed: body bytes per second on odd-numbered connections
  // (SlowConnectionRate) and on even-numbered ones (FastConnectionRate),
  // numbered as RecordedRequest::Connection, so the first one is slow; 0
  // leaves that parity at RateLimit.
  std::int64_t SlowConnectionRate = 0;
  std::int64_t FastConnectionRate = 0;
  // Body bytes per second on every connection but the first (0: as the
  // rates above say), as a server whose only quick path is the one the
  // client found first; it wins over both parity rates.
  std::int64_t LaterConnectionRate = 0;

  // Sent as "Retry-After: <value>" on every 503 answer (Every503, Status,
  // ProbeStatus, RangedStatus); empty sends none.
  std::string RetryAfter{};

  // Validators, sent as "ETag: <value>" and "Last-Modified: <value>" (bytes
  // as given, quotes included) on 200 and 206 answers; empty sends none. A
  // ranged request with If-Range is served its range only when the If-Range
  // value is an entity tag equal to a strong ETag (a weak one never matches)
  // or a date equal to LastModified byte for byte; otherwise it is answered
  // 200 with the whole current body.
  std::string ETag{};
  std::string LastModified{};

  // Answers that differ from each other. These faults number body answers
  // their own way: every 200 and 206, to GET or HEAD, from 1 in the order
  // they are decided, over the server's life (neither ClearRecords nor
  // SetOptions restarts it, so no two answers share a number; DropLimit's
  // numbering is another). ValidatorsPerAnswer gives answer n validators of
  // its own, as a farm of back ends that disagree: "ETag: \"v<n>\"" (strong)
  // and "Last-Modified: <n seconds after Thu, 01 Jan 2026 00:00:00 GMT>", in
  // place of ETag and LastModified. If-Range is then ignored: a ranged
  // request is served its range whatever If-Range says. TotalPerAnswer makes
  // the total of answer n's Content-Range (a 206's) the usual total plus n
  // (DeclaredTotal or the body's size, plus n); the body and the range
  // itself stay right.
  bool ValidatorsPerAnswer = false;
  bool TotalPerAnswer = false;

  // The file replaced on the server: once ReplaceAfterBytes (>= 0) body bytes
  // have been sent over all answers since these options were set, answers
  // decided afterwards serve ReplacementBody with ReplacementETag and
  // ReplacementLastModified, exactly as FaultServer::ReplaceBody does;
  // answers under way finish with the old body. Combine with DropAfterBytes
  // (which caps every answer) so that passes repeat across the swap.
  std::int64_t ReplaceAfterBytes = -1;
  std::string ReplacementBody{};
  std::string ReplacementETag{};
  std::string ReplacementLastModified{};

  // Digests of what body answers carry, as structured fields with a SHA-256
  // digest ("sha-256=:<base64>:"). ReprDigest: every 200 and 206 carries
  // "Repr-Digest" of the whole body. ContentDigest: every 200 and 206
  // carries "Content-Digest" of its own body (a 206's range, without the
  // bytes of OverrunBytes); WrongContentDigests > 0 makes it wrong on that
  // many 206 answers, the first ones decided since these options were set
  // or ClearRecords was called, and right on the later ones.
  DigestField ReprDigest = DigestField::kNone;
  DigestField ContentDigest = DigestField::kNone;
  int WrongContentDigests = 0;

  // Answers that stop in the middle and hold the connection. The first
  // StallRangedAnswers answers that carry the body (200 or 206) to a GET
  // with a Range header, counted in the order they are decided since these
  // options were set or ClearRecords was called, send StallAfterBytes (>= 0)
  // bytes of their body (all of it when it is shorter) and then nothing
  // more: no further byte, no terminating chunk, no FIN and no RST. The
  // server reads and drops whatever the client sends on that connection and
  // closes it when the client closes its side, or when the server is
  // destroyed. The probe, later ranged answers and other connections are
  // served as usual. When a drop point (DropAfterBytes, DropProbability)
  // comes first the answer is dropped instead; at the same point it stalls.
  std::int64_t StallAfterBytes = -1;
  int StallRangedAnswers = 0;

  // The first SilentConnections connections accepted since these options
  // were set or ClearRecords was called are held open and never answered:
  // the server reads and drops their bytes (their requests are not
  // recorded) and closes them when the client closes its side, or when the
  // server is destroyed, as a server that accepts TCP but never speaks.
  // They count in ConnectionCount and in the connection numbering; later
  // connections are served.
  int SilentConnections = 0;
};

// One request as received.
struct RecordedRequest {
  std::int64_t Connection = 0;  // 1-based number of the connection it came on
  std::string Method{};
  std::string Target{};
  std::optional<std::string> Range{};  // the Range header's value, when sent
  std::vector<std::pair<std::string, std::string>> Headers{};  // in order, names as sent
  int Status = 0;                                              // the status answered
  std::chrono::steady_clock::time_point Arrival{};             // when its head had been read
  // Bytes of the served body (of a 200 or 206 answer; never an error page)
  // handed to the kernel for this request. A byte is counted before it can
  // reach the client, so once the client has read a byte it is counted.
  std::int64_t BodyBytesSent = 0;
  std::optional<std::string> IfRange{};  // the If-Range header's value, when sent
};

class FaultServer {
 public:
  // Starts listening on 127.0.0.1 at a port chosen by the kernel; throws
  // std::system_error when it cannot.
  explicit FaultServer(std::string body, FaultOptions options = {});
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;
  // Closes every connection, even mid-answer, and joins all threads.
  ~FaultServer();

  std::uint16_t Port() const noexcept;
  // "http://127.0.0.1:<port><path>".
  std::string Url(std::string_view path) const;

  FaultOptions Options() const;
  // Applies to requests that arrive afterwards; answers under way finish
  // with the options they started with. Restarts the counts of stalled
  // answers and silent connections.
  void SetOptions(FaultOptions options);

  // The body served; SetBody replaces it for later requests.
  std::shared_ptr<const std::string> Body() const;
  void SetBody(std::string body);
  // Replaces the body and both validators at once (as seen by requests that
  // arrive afterwards) and cancels a pending ReplaceAfterBytes; Options()
  // then shows the new validators.
  void ReplaceBody(std::string body, std::string etag, std::string lastModified);
  // Bytes of the served body sent over all answers since the server started
  // or ClearRecords was called.
  std::int64_t BodyBytesSent() const noexcept;

  // Every request so far, in arrival order.
  std::vector<RecordedRequest> Requests() const;
  // Connections accepted so far.
  std::int64_t ConnectionCount() const noexcept;
  // Forgets the recorded requests and restarts the request, answer and
  // connection numbering (Every503, DropLimit and RecordedRequest count anew),
  // the counts of stalled answers and silent connections, and BodyBytesSent.
  void ClearRecords();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// data as one gzip member of stored (uncompressed) deflate blocks: a valid
// gzip stream that any decoder inflates back to data, so a client that
// decodes it shows at once.
std::string GzipMember(std::string_view data);

// body with every byte inverted: a replacement that differs from the
// original at every position, so a mix of the two shows at any byte.
std::string Inverted(std::string_view body);

}  // namespace testsupport
