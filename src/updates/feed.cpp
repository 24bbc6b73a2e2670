/*
 * Checks an HTTPS update feed for a newer version and installs the offered package in place of the
 * installed program. feed_facility_maker binds the settings and two HTTP clients into a factory
 * that turns a feed address template and a public key into a FeedFacility. check fetches the feed
 * through fetch, which follows only https redirects, and turns a JSON object carrying version, url
 * and signature into an offer when that version is newer. install holds launches while it stages,
 * downloads into a mapped file, verifies the signature and version claims, unpacks and swaps the
 * package in. The staging is kept so that restart can swap the old version back if control returns
 * to it, and restart then releases the hold.
 */
#include "updates/feed.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/json_read.h"
#include "core/errors.h"
#include "core/program.h"
#include "updates/version.h"

using nlohmann::json;

namespace {

// Hops 0 to 4 may redirect, and a redirect answered at hop 5 is an error, so one fetch makes at
// most six requests.
constexpr int max_redirects = 5;

std::string without_network_code(const std::string& text) {
  constexpr std::string_view code = "network: ";
  // An error text "network: X" becomes "X", so callers can add their own prefix, as download does
  // with "download: ".
  return text.starts_with(code) ? text.substr(code.size()) : text;
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// `location` read against `base`; none when it does not parse.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(url, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(url, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK) {
    char* text = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK) out = text;
    curl_free(text);
  }
  curl_url_cleanup(url);
  return out;
}

// GET, following redirects to https addresses only. With a sink, the body goes
// there, and `next_hop` starts it over before each request.
Result<HttpResponse> fetch(HttpClient& client, std::string url, std::size_t limit,
                           std::function<bool(std::string_view)> sink = {},
                           const std::function<bool()>& next_hop = {},
                           std::function<void(std::uint64_t, std::uint64_t)> progress = {}) {
  for (int hop = 0;; ++hop) {
    // next_hop runs before every request, including the first, and a false result ends the fetch
    // before anything is sent.
    if (next_hop && !next_hop()) return Error{"cannot write the package"};
    HttpRequest request;
    request.url = url;
    request.max_body = limit;
    request.sink = sink;
    request.progress = progress;
    auto response = client.send(request);
    if (!response) return Error{without_network_code(response.error())};
    // Answers outside 3xx, and 304, which is not a redirect, go back unchanged, and the caller
    // judges the status and body_too_long.
    if (response->status < 300 || response->status >= 400 || response->status == 304) return response;
    if (hop == max_redirects) return Error{"too many redirects"};
    // The header is looked up by the lowercase key only.
    auto location = response->headers.find("location");
    if (location == response->headers.end()) return Error{"a redirect without an address"};
    auto next = resolve(url, location->second);
    // A location that does not resolve gets the same message as one that resolves to a non-https
    // address.
    if (!next || !next->starts_with("https://")) return Error{"redirected to an address that is not https"};
    url = *next;
  }
}

class FeedFacility final : public UpdateFacility {
 public:
  FeedFacility(std::string address, SigningKey key, std::shared_ptr<const FeedSettings> settings,
               std::shared_ptr<HttpClient> feed_client, std::shared_ptr<HttpClient> download_client)
      : address_(std::move(address)),
        key_(key),
        settings_(std::move(settings)),
        feed_client_(std::move(feed_client)),
        download_client_(std::move(download_client)) {}

  Result<std::optional<UpdateOffer>> check() override {
    auto current = parse_version(settings_->current_version);
    if (!current) return Error{"the running version " + settings_->current_version + " is not a version"};
    auto response = fetch(*feed_client_, address_, settings_->feed_limit);
    if (!response) return Error{response.error()};
    // The length check comes before the status, so an overlong answer is reported as too long
    // whatever its status.
    if (response->body_too_long) return Error{"the feed's answer is too long"};
    if (response->status == 204) return std::optional<UpdateOffer>();
    if (response->status != 200) return Error{"the feed answered HTTP " + std::to_string(response->status)};
    std::optional<json> doc = read_json(response->body);
    if (!doc || !doc->is_object()) return Error{"the feed's answer is not a JSON object"};
    UpdateOffer offer;
    for (auto [name, target] : {std::pair{"version", &offer.version}, std::pair{"url", &offer.url},
                                std::pair{"signature", &offer.signature}}) {
      auto it = doc->find(name);
      // The first of version, url and signature that is missing or not a string is named in the
      // error, and nothing after it is read.
      if (it == doc->end() || !it->is_string()) return Error{std::string("the feed's answer has no ") + name + " text"};
      *target = it->get<std::string>();
    }
    auto offered = parse_version(offer.version);
    // The message quotes at most 64 characters of the offered text.
    if (!offered) return Error{"the feed offers a version that is not one: " + offer.version.substr(0, 64)};
    // An equal or older version is not an error; like a 204, it means no update.
    if (*offered <= *current) return std::optional<UpdateOffer>();
    return std::optional<UpdateOffer>(std::move(offer));
  }

  Status install(const UpdateOffer& offer, const Progress& progress) override {
    // On success the hold stays on, and only restart releases it; on failure it is released here.
    hold(true);
    Status done = install_held(offer, progress);
    if (!done) hold(false);
    return done;
  }

  Status restart() override {
    // Whether or not restart reports success, returning here means the old program is still
    // running, so the staging is swapped back and the hold released.
    Status started = settings_->restart ? settings_->restart() : Status(Error{"this program cannot start itself again"});
    // Still here: the new version did not start, so the old one goes back.
    if (staging_) {
      Status back = staging_->swap_back();
      staging_.reset();
      if (!back) started = Error{started.error() + "; " + back.error()};
    }
    hold(false);
    return started;
  }

 private:
  void hold(bool on) {
    if (settings_->hold_launches) settings_->hold_launches(on);
  }

  Status install_held(const UpdateOffer& offer, const Progress& progress) {
    if (!offer.url.starts_with("https://")) return Error{"the package address is not https"};
    // A build tree is not a program folder: it must never be swapped away.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(settings_->program_folder / version_file, ec))
      return Error{"this copy was not installed, so it cannot replace itself"};
    // Before downloading: a folder this user cannot replace fails at once.
    auto staging = Staging::make(settings_->program_folder);
    if (!staging) return Error{staging.error()};
    auto package = download(offer.url, staging->package_file(), progress);
    if (!package) return Error{package.error()};
    // The signature is checked over the downloaded bytes and yields the comment that the version
    // claims are matched against.
    auto comment = verify_signature(key_, offer.signature, package->bytes());
    if (!comment) return Error{comment.error()};
    // What the signature names is known before anything is unpacked.
    VersionClaims claims{offer.version, settings_->current_version, offer.version, *comment};
    if (auto wrong = version_mismatch(claims)) return Error{*wrong};
    if (Status s = unpack_package(package->bytes(), staging->path(), settings_->unpack); !s) return s;
    package.value().close();
    // The second check adds the version that the unpacked files report, so contents naming another
    // version are refused before the swap.
    claims.unpacked = version_file_line(staging->path());
    if (auto wrong = version_mismatch(claims)) return Error{*wrong};
    auto probe = settings_->probe ? settings_->probe
                                  : [](const std::filesystem::path& executable) {
                                      // Without a probe in the settings, each new executable is
                                      // probed with a 20 second limit.
                                      return probe_program(executable, std::chrono::seconds(20));
                                    };
    if (Status s = staging->swap_in(settings_->program_name, probe); !s) return s;
    staging_.emplace(std::move(*staging));
    return ok_status();
  }

  // The package in a file of the staging area, mapped for reading.
  class Download {
   public:
    // Download owns fd from here on, and its destructor closes it, along with any mapping.
    Download(int fd) : fd_(fd) {}
    // The moved-from object is left with fd -1 and no mapping, so its destructor releases nothing.
    Download(Download&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
    Download& operator=(Download&&) = delete;
    ~Download() { close(); }
    Status map() {
      struct stat info {};
      if (::fstat(fd_, &info) != 0) return Error{"cannot read the package: " + os_error_text(errno)};
      size_ = static_cast<std::size_t>(info.st_size);
      // An empty file is not mapped, because mmap refuses length zero, and bytes() then returns an
      // empty view.
      if (size_ == 0) return ok_status();
      void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
      if (at == MAP_FAILED) return Error{"cannot read the package: " + os_error_text(errno)};
      data_ = at;
      return ok_status();
    }
    std::string_view bytes() const {
      return data_ ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
    }
    // Both handles are reset after release, so close can run again, as the destructor does after
    // an explicit close.
    void close() {
      if (data_) ::munmap(data_, size_);
      data_ = nullptr;
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }

   private:
    int fd_ = -1;
    void* data_ = nullptr;
    std::size_t size_ = 0;
  };

  Result<Download> download(const std::string& url, const std::filesystem::path& file, const Progress& progress) {
    // O_EXCL fails if the package file already exists, and O_NOFOLLOW refuses a symlink in its
    // place, so the download only writes a file it created itself, readable only by this user.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error{"cannot write the package: " + os_error_text(errno)};
    Download out(fd);
    int write_error = 0;
    auto sink = [fd, &write_error](std::string_view chunk) {
      // Partial writes are continued until the whole chunk is written, and EINTR retries.
      while (!chunk.empty()) {
        ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          // A write that returns zero bytes is recorded as ENOSPC, so write_error is never left at
          // zero on failure.
          write_error = n < 0 ? errno : ENOSPC;
          return false;
        }
        chunk.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    };
    // Each hop of a redirect starts the file over.
    auto next_hop = [fd] { return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0; };
    std::function<void(std::uint64_t, std::uint64_t)> told;
    if (progress)
      told = [&progress](std::uint64_t received, std::uint64_t total) {
        // 524288 bytes received of 2097152 gives 0.25; a total of 0, meaning not known, gives -1.
        progress(total ? static_cast<double>(received) / static_cast<double>(total) : -1.0);
      };
    auto response = fetch(*download_client_, url, settings_->package_limit, sink, next_hop, told);
    // A failed write is checked first, so it is reported as a write failure rather than through
    // whatever error the stopped transfer returns.
    if (write_error) return Error{"cannot write the package: " + os_error_text(write_error)};
    if (!response) return Error{"download: " + response.error()};
    if (response->body_too_long)
      return Error{"the package is larger than " + std::to_string(settings_->package_limit >> 20) + " MiB"};
    if (response->status != 200) return Error{"the download answered HTTP " + std::to_string(response->status)};
    if (Status s = out.map(); !s) return Error{s.error()};
    return out;
  }

 private:
  std::string address_;
  SigningKey key_;
  std::shared_ptr<const FeedSettings> settings_;
  std::shared_ptr<HttpClient> feed_client_;
  std::shared_ptr<HttpClient> download_client_;
  std::optional<Staging> staging_;  // after the swap: the old version, until the new one has started
};

}  // namespace

// Each of the four fields replaces its {{name}} form and the %7B%7B / %7b%7b percent-encoded
// forms, so "/feed/{{arch}}" with arch "x86_64" becomes "/feed/x86_64".
std::string feed_address(const std::string& endpoint, const FeedSettings& settings) {
  std::string out = endpoint;
  for (auto [name, value] : {std::pair<const char*, const std::string*>{"current_version", &settings.current_version},
                             {"target", &settings.target},
                             {"arch", &settings.arch},
                             {"bundle_type", &settings.bundle_type}}) {
    std::string plain = std::string("{{") + name + "}}";
    replace_all(out, plain, *value);
    replace_all(out, std::string("%7B%7B") + name + "%7D%7D", *value);
    replace_all(out, std::string("%7b%7b") + name + "%7d%7d", *value);
  }
  return out;
}

std::string machine_arch() {
  struct utsname name {};
  // The hardware name from uname, such as "x86_64", or "unknown" if uname fails.
  if (::uname(&name) != 0) return "unknown";
  return name.machine;
}

UpdateFacilityMaker feed_facility_maker(FeedSettings settings, std::shared_ptr<HttpClient> feed_client,
                                        std::shared_ptr<HttpClient> download_client) {
  // One copy of the settings is shared, read-only, by every facility the maker builds, and so are
  // both clients.
  auto shared = std::make_shared<const FeedSettings>(std::move(settings));
  return [shared, feed_client, download_client](const std::string& feed,
                                                const std::string& pubkey) -> Result<std::unique_ptr<UpdateFacility>> {
    // An unparsable key fails with the parser's own message, and no facility is built.
    auto key = parse_signing_key(pubkey);
    if (!key) return Error{key.error()};
    std::unique_ptr<UpdateFacility> facility = std::make_unique<FeedFacility>(
        feed_address(feed, *shared), *key, shared, feed_client, download_client);
    return facility;
  };
}
