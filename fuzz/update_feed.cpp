// The update feed's answer as a check reads it, and the version order it decides
// with. An offer is made only from an object whose three texts it carries
// unchanged and whose version is newer than the running one. Versions read back
// to their text (without build data) and order totally: antisymmetric, equal
// only when the same, transitive on every triple of the input's versions.
//
// Input: a line "RUNNING-VERSION STATUS", after a line "--" the feed's answer
// body, after another such line one version per line.

#include <sstream>

#include "core/json_read.h"
#include "fuzz.h"
#include "updates/feed.h"
#include "updates/version.h"

using nlohmann::json;

namespace {

// A key made for these seeds; the feed check never needs its secret half.
constexpr const char* public_key = "RWRbulNnA88FGLjcBLYWBSPoodecK6/VZxcw2mkcyqyLfp/SZQCbnrpL";

class FixedAnswer final : public HttpClient {
 public:
  HttpResponse response;
  int requests = 0;
  Result<HttpResponse> send(const HttpRequest&) override {
    ++requests;
    return response;
  }
};

std::string text_of(const Version& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre[i];
  return out;
}

void check_order(const std::vector<std::string_view>& lines) {
  std::vector<std::pair<Version, std::string_view>> versions;
  for (std::string_view line : lines) {
    std::optional<Version> v = parse_version(line);
    if (!v) continue;
    std::string_view ordered = line.substr(0, line.find('+'));
    FUZZ_CHECK(text_of(*v) == ordered);
    versions.emplace_back(std::move(*v), ordered);
    if (versions.size() == 24) break;
  }
  for (const auto& [a, a_text] : versions) {
    for (const auto& [b, b_text] : versions) {
      std::strong_ordering ab = a <=> b;
      std::strong_ordering ba = b <=> a;
      FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
      FUZZ_CHECK((ab == 0) == (a_text == b_text));
      if (ab > 0) continue;
      for (const auto& [c, c_text] : versions)
        if ((b <=> c) <= 0) FUZZ_CHECK((a <=> c) == (ab == 0 ? (b <=> c) : std::strong_ordering::less));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  std::vector<std::string_view> input = fuzz::parts(fuzz::input(data, size), 3);
  std::istringstream first{std::string(input[0])};
  std::string running;
  int status = 200;
  first >> running >> status;

  auto client = std::make_shared<FixedAnswer>();
  client->response.status = status;
  client->response.body = std::string(input[1]);
  if (status >= 300 && status < 400) client->response.headers["location"] = "https://feed.test/next";
  FeedSettings settings;
  settings.current_version = running;
  auto facility = feed_facility_maker(settings, client, client)("https://feed.test/{{current_version}}", public_key);
  FUZZ_CHECK(facility);
  Result<std::optional<UpdateOffer>> checked = (*facility)->check();

  std::optional<Version> current = parse_version(running);
  if (!current) FUZZ_CHECK(!checked && client->requests == 0);
  if (checked && *checked) {
    const UpdateOffer& offer = **checked;
    FUZZ_CHECK(status == 200);
    std::optional<json> doc = read_json(input[1]);
    FUZZ_CHECK(doc && doc->is_object());
    FUZZ_CHECK(doc->value("version", json()) == offer.version);
    FUZZ_CHECK(doc->value("url", json()) == offer.url);
    FUZZ_CHECK(doc->value("signature", json()) == offer.signature);
    std::optional<Version> offered = parse_version(offer.version);
    FUZZ_CHECK(offered && current && *offered > *current);
  } else if (checked) {
    FUZZ_CHECK(status == 204 || status == 200);
  } else {
    FUZZ_CHECK(!checked.error().empty());
  }

  check_order(fuzz::lines(input[2]));
  return 0;
}
