#include "updates/feed.h"

#include <curl/curl.h>
#include <sys/utsname.h>

#include "core/json_read.h"
#include "core/program.h"
#include "updates/version.h"

using nlohmann::json;

namespace {

constexpr int max_redirects = 5;

std::string without_network_code(const std::string& text) {
  constexpr std::string_view code = "network: ";
  return text.starts_with(code) ? text.substr(code.size()) : text;
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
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

// GET, following redirects to https addresses only.
Result<HttpResponse> fetch(HttpClient& client, std::string url, std::size_t limit) {
  for (int hop = 0;; ++hop) {
    HttpRequest request;
    request.url = url;
    request.max_body = limit;
    auto response = client.send(request);
    if (!response) return Error{without_network_code(response.error())};
    if (response->status < 300 || response->status >= 400 || response->status == 304) return response;
    if (hop == max_redirects) return Error{"too many redirects"};
    auto location = response->headers.find("location");
    if (location == response->headers.end()) return Error{"a redirect without an address"};
    auto next = resolve(url, location->second);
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
    if (response->body_too_long) return Error{"the feed's answer is too long"};
    if (response->status == 204) return std::optional<UpdateOffer>();
    if (response->status != 200) return Error{"the feed answered HTTP " + std::to_string(response->status)};
    std::optional<json> doc = read_json(response->body);
    if (!doc || !doc->is_object()) return Error{"the feed's answer is not a JSON object"};
    UpdateOffer offer;
    for (auto [name, target] : {std::pair{"version", &offer.version}, std::pair{"url", &offer.url},
                                std::pair{"signature", &offer.signature}}) {
      auto it = doc->find(name);
      if (it == doc->end() || !it->is_string()) return Error{std::string("the feed's answer has no ") + name + " text"};
      *target = it->get<std::string>();
    }
    auto offered = parse_version(offer.version);
    if (!offered) return Error{"the feed offers a version that is not one: " + offer.version.substr(0, 64)};
    if (*offered <= *current) return std::optional<UpdateOffer>();
    return std::optional<UpdateOffer>(std::move(offer));
  }

  Status install(const UpdateOffer& offer) override {
    if (!offer.url.starts_with("https://")) return Error{"the package address is not https"};
    // A build tree is not a program folder: it must never be swapped away.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(settings_->program_folder / version_file, ec))
      return Error{"this copy was not installed, so it cannot replace itself"};
    // Before downloading: a folder this user cannot replace fails at once.
    auto staging = Staging::make(settings_->program_folder);
    if (!staging) return Error{staging.error()};
    auto response = fetch(*download_client_, offer.url, settings_->package_limit);
    if (!response) return Error{"download: " + response.error()};
    if (response->body_too_long)
      return Error{"the package is larger than " + std::to_string(settings_->package_limit >> 20) + " MiB"};
    if (response->status != 200) return Error{"the download answered HTTP " + std::to_string(response->status)};
    if (Status s = verify_signature(key_, offer.signature, response->body); !s) return s;
    if (Status s = unpack_package(response->body, staging->path(), settings_->unpack); !s) return s;
    response->body.clear();
    response->body.shrink_to_fit();
    return staging->swap_in(settings_->program_name);
  }

  Status restart() override {
    if (!settings_->restart) return Error{"this program cannot start itself again"};
    return settings_->restart();
  }

 private:
  std::string address_;
  SigningKey key_;
  std::shared_ptr<const FeedSettings> settings_;
  std::shared_ptr<HttpClient> feed_client_;
  std::shared_ptr<HttpClient> download_client_;
};

}  // namespace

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
  if (::uname(&name) != 0) return "unknown";
  return name.machine;
}

UpdateFacilityMaker feed_facility_maker(FeedSettings settings, std::shared_ptr<HttpClient> feed_client,
                                        std::shared_ptr<HttpClient> download_client) {
  auto shared = std::make_shared<const FeedSettings>(std::move(settings));
  return [shared, feed_client, download_client](const std::string& feed,
                                                const std::string& pubkey) -> Result<std::unique_ptr<UpdateFacility>> {
    auto key = parse_signing_key(pubkey);
    if (!key) return Error{key.error()};
    std::unique_ptr<UpdateFacility> facility = std::make_unique<FeedFacility>(
        feed_address(feed, *shared), *key, shared, feed_client, download_client);
    return facility;
  };
}
