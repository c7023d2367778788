/*
 * Downloads an image into memory through a sink that refuses to grow past a limit. The address is
 * checked before anything is sent; afterwards an oversized body is reported first, then a status
 * outside 200 to 299.
 */
#include "ui/app/logo_fetch.h"

#include "common/errors.h"

namespace corvane::ui {

namespace {

class CappedSink : public HttpBodySink {
 public:
  explicit CappedSink(std::size_t cap) : cap_(cap) {}
  void begin(int status, const HttpHeaders&) override { status_ = status; }
  bool write(const std::uint8_t* data, std::size_t size) override {
    // Checked before appending, so the body never exceeds the cap: with a cap of 10 and 8 bytes
    // held, a chunk of 2 fits and one of 3 is refused whole.
    if (body_.size() + size > cap_) {
      tooLarge_ = true;
      return false;
    }
    body_.append(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    return true;
  }
  int status_ = 0;
  bool tooLarge_ = false;
  QByteArray body_;

 private:
  std::size_t cap_;
};

bool webAddress(const std::string& url) { return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0; }

}  // namespace

QByteArray fetchLogoImage(HttpTransport& transport, const std::string& url, std::size_t maxBytes) {
  if (!webAddress(url)) throw StateError("LogoFetch: not a web address: " + redactedUrl(url));
  CappedSink sink(maxBytes);
  HttpRequest request;
  request.url = url;
  request.bodySink = &sink;
  request.timeout = std::chrono::seconds(15);
  try {
    transport.send(request);
  } catch (const std::exception&) {
    // A refused write may surface as a transport exception; it is dropped here so that the size
    // error below is raised instead.
    if (!sink.tooLarge_) throw;
  }
  if (sink.tooLarge_) throw StateError("LogoFetch: image larger than 1 MiB at " + redactedUrl(url));
  // status_ stays 0 when no reply began, which fails here too.
  if (sink.status_ < 200 || sink.status_ >= 300) {
    throw StateError("LogoFetch: status " + std::to_string(sink.status_) + " from " + redactedUrl(url));
  }
  return sink.body_;
}

}  // namespace corvane::ui
