/*
 * The tests drive the webhook checks from two sides: signature verification over one fixed body
 * with digests computed elsewhere, and the reading of a delivery's headers into an identity and a
 * staleness answer. Both signature headers carry the same 32-byte digest, once as base64 and once
 * as prefixed hex, so one body and secret serve the Shopify and GitHub tests. Most refusals are
 * table rows that change one input and name the reason expected back. A test asserts that a result
 * holds no value before it reads its error.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "header_lookup.hpp"
#include "service/sync/webhook.hpp"

namespace {

namespace webhook = service::sync::webhook;
using service::test_headers::header_lookup;
using webhook::RefusalReason;

// A body as Shopify writes it: escaped slashes, "&" both escaped and plain, non-ASCII text and a
// trailing newline. The digests below were computed by Python's hmac module, not by this library:
//   hmac.new(b"shpss_5f1d0a7c3e", body, hashlib.sha256)
const std::string kBody =
    "{\"id\":820982911946154508,\"email\":\"jon@example.com\",\"note\":\"Tom \\u0026 Jerry & "
    "co\",\"order_status_url\":\"https:\\/\\/example.myshopify.com\\/orders\",\"name\":\"Zo\xc3\xab"
    " \xe6\x9d\xb1\xe4\xba\xac\"}\n";
// Both expected digests depend on these exact bytes and on those of kBody; a change to either
// means computing both headers again.
constexpr std::string_view kSecret = "shpss_5f1d0a7c3e";
// Base64 of 32 bytes takes 44 characters, the last one "=" as padding. The first four decode to ff
// e2 a1, the bytes the hex header below starts with.
constexpr std::string_view kShopifyHeader = "/+KhsPdo8Pe6tAKp6Tu1thkiEo9Z4dfhcB+RlaMRYgY=";
// The prefix is 7 characters long, so substr(7) elsewhere yields the bare 64 hex digits.
constexpr std::string_view kGithubHeader =
    "sha256=ffe2a1b0f768f0f7bab402a9e93bb5b61922128f59e1d7e1701f9195a3116206";

// Works on its own copy, so the constants stay intact. `at` must lie inside the text and `bit`
// runs from 0 to 7: bit 3 of the trailing newline turns 0x0a into 0x02.
std::string flip_bit(std::string text, std::size_t at, int bit) {
  text[at] = static_cast<char>(text[at] ^ (1 << bit));
  return text;
}

TEST(ShopifyWebhookHmac, AcceptsTheSignatureOfTheBytesAsSent) {
  EXPECT_TRUE(webhook::verify_shopify_hmac(kBody, kShopifyHeader, kSecret).has_value());
  // The same body again as raw bytes, which goes to the check as a span of std::byte instead of
  // text; both forms must agree.
  const auto bytes = std::as_bytes(std::span(kBody.data(), kBody.size()));
  EXPECT_TRUE(webhook::verify_shopify_hmac(bytes, kShopifyHeader, kSecret).has_value());
}

TEST(ShopifyWebhookHmac, RefusesTheBodyOnceItIsReserialised) {
  // What a JSON library writes back for the same value: plain slashes and a plain "&".
  std::string rewritten = kBody;
  // Erasing the backslash leaves the slash at `at`, and the next search starts there. A slash
  // cannot begin another match, so the loop moves on and ends.
  for (std::size_t at = 0; (at = rewritten.find("\\/", at)) != std::string::npos;) {
    rewritten.erase(at, 1);
  }
  rewritten.replace(rewritten.find("\\u0026"), 6, "&");
  // The header is still a well-formed digest, so the refusal must be Mismatch and not a complaint
  // about its form.
  const auto result = webhook::verify_shopify_hmac(rewritten, kShopifyHeader, kSecret);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().reason, RefusalReason::Mismatch);
}

TEST(ShopifyWebhookHmac, OneFlippedBitAnywhereIsRefused) {
  // The fields own their text because most rows are built from temporaries, which would leave a
  // string_view dangling.
  struct Case {
    const char* what;
    std::string body;
    std::string header;
    std::string secret;
  };
  const std::string header(kShopifyHeader);
  const std::string secret(kSecret);
  const std::vector<Case> cases{
      {"first body byte", flip_bit(kBody, 0, 0), header, secret},
      {"trailing newline", flip_bit(kBody, kBody.size() - 1, 3), header, secret},
      {"non-ASCII byte", flip_bit(kBody, kBody.find('\xe6') + 1, 0), header, secret},
      // 'K' -> 'L' changes one decoded bit and stays base64.
      {"header digit", kBody, header.substr(0, 2) + "L" + header.substr(3), secret},
      {"secret", kBody, header, flip_bit(secret, 2, 0)},
      {"body lost its newline", kBody.substr(0, kBody.size() - 1), header, secret},
  };
  for (const Case& c : cases) {
    const auto result = webhook::verify_shopify_hmac(c.body, c.header, c.secret);
    // Stops here on a success, since reading error() of a result that holds a value is undefined.
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().reason, RefusalReason::Mismatch) << c.what;
  }
}

TEST(ShopifyWebhookHmac, RefusesAHeaderThatIsNoDigestWithItsReason) {
  struct Case {
    const char* what;
    // An absent header is nullopt and a present but blank one is "", which must give different
    // reasons. Views suffice here because the rows point into constants and literals.
    std::optional<std::string_view> header;
    RefusalReason reason;
  };
  // Hex digits are also base64 digits, so 64 of them decode without complaint to 48 bytes and fail
  // on length. Digests of 31, 32 and 33 bytes all take 44 base64 characters; only the decoded size
  // tells them apart.
  const std::vector<Case> cases{
      {"missing", std::nullopt, RefusalReason::MissingHeader},
      {"empty", "", RefusalReason::EmptyHeader},
      {"not base64", "not a digest!", RefusalReason::Malformed},
      {"hex where base64 belongs", kGithubHeader.substr(7), RefusalReason::WrongLength},
      {"digest with text after it", "/+KhsPdo8Pe6tAKp6Tu1thkiEo9Z4dfhcB+RlaMRYgY=x",
       RefusalReason::Malformed},
      {"digest without its padding", kShopifyHeader.substr(0, kShopifyHeader.size() - 1),
       RefusalReason::Malformed},
      {"31 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", RefusalReason::WrongLength},
      {"33 bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", RefusalReason::WrongLength},
  };
  for (const Case& c : cases) {
    const auto result = webhook::verify_shopify_hmac(kBody, c.header, kSecret);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().reason, c.reason) << c.what << ": " << result.error();
    EXPECT_NE(result.error().message.find("X-Shopify-Hmac-Sha256"), std::string::npos)
        << c.what << ": " << result.error();
  }
}

// Anyone who has the body can compute an HMAC under an empty key, so an unset secret needs a
// refusal of its own instead of a comparison.
TEST(ShopifyWebhookHmac, AnEmptySecretVouchesForNothing) {
  const auto result = webhook::verify_shopify_hmac(kBody, kShopifyHeader, "");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().reason, RefusalReason::NoSecret);
}

TEST(ShopifyWebhookHmac, RefusalNeverShowsTheSecretOrTheDigest) {
  const std::string wrong_secret = "a-secret-that-must-stay-hidden";
  const auto result = webhook::verify_shopify_hmac(kBody, kShopifyHeader, wrong_secret);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message.find(wrong_secret), std::string::npos);
  EXPECT_EQ(result.error().message.find(kShopifyHeader), std::string::npos);
}

TEST(GithubWebhookSignature, AcceptsLowerAndUpperCaseHex) {
  EXPECT_TRUE(webhook::verify_github_signature(kBody, kGithubHeader, kSecret).has_value());
  std::string upper(kGithubHeader);
  // Starts behind the 7-character prefix, which keeps its lower case; only the digits may vary in
  // case.
  for (std::size_t i = 7; i < upper.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  }
  EXPECT_TRUE(webhook::verify_github_signature(kBody, upper, kSecret).has_value());
}

TEST(GithubWebhookSignature, OneFlippedBitIsRefused) {
  const std::string header(kGithubHeader);
  struct Case {
    const char* what;
    std::string body;
    std::string header;
    std::string secret;
  };
  // In the header row the digest's second byte goes from e2 to f2, so the text stays valid hex and
  // fails only in the comparison.
  const std::vector<Case> cases{
      {"body", flip_bit(kBody, 10, 1), header, std::string(kSecret)},
      // 'e' -> 'f' flips one bit of the digest.
      {"header", kBody, header.substr(0, 9) + "f" + header.substr(10), std::string(kSecret)},
      {"secret", kBody, header, flip_bit(std::string(kSecret), 0, 5)},
  };
  for (const Case& c : cases) {
    const auto result = webhook::verify_github_signature(c.body, c.header, c.secret);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().reason, RefusalReason::Mismatch) << c.what;
  }
}

TEST(GithubWebhookSignature, RefusesAHeaderThatIsNoDigestWithItsReason) {
  const std::string digest(kGithubHeader.substr(7));
  struct Case {
    const char* what;
    // Owns its text, unlike the Shopify table, because several rows are concatenated at run time.
    std::optional<std::string> header;
    RefusalReason reason;
  };
  // Counts of 62, 63 and 66 valid digits are WrongLength. The base64 form has the wrong length
  // too, yet is Malformed: characters that are not hex outweigh the count.
  const std::vector<Case> cases{
      {"missing", std::nullopt, RefusalReason::MissingHeader},
      {"empty", "", RefusalReason::EmptyHeader},
      {"no prefix", digest, RefusalReason::Malformed},
      {"sha1 prefix", "sha1=" + digest, RefusalReason::Malformed},
      {"not hex", "sha256=" + digest.substr(0, 63) + "g", RefusalReason::Malformed},
      {"31 bytes", "sha256=" + digest.substr(0, 62), RefusalReason::WrongLength},
      {"33 bytes", "sha256=" + digest + "00", RefusalReason::WrongLength},
      {"odd length", "sha256=" + digest.substr(0, 63), RefusalReason::WrongLength},
      {"base64 form", "sha256=" + std::string(kShopifyHeader), RefusalReason::Malformed},
  };
  for (const Case& c : cases) {
    // The view borrows from the row, which outlives the call.
    const std::optional<std::string_view> header =
        c.header ? std::optional<std::string_view>(*c.header) : std::nullopt;
    const auto result = webhook::verify_github_signature(kBody, header, kSecret);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().reason, c.reason) << c.what << ": " << result.error();
    EXPECT_NE(result.error().message.find("X-Hub-Signature-256"), std::string::npos) << c.what;
  }
}

// Each call builds a fresh map, so a test may erase or blank entries without touching another's.
// The names are in lower case.
std::map<std::string, std::string> delivery_headers() {
  return {
      {"x-shopify-topic", "orders/updated"},
      {"x-shopify-shop-domain", "example.myshopify.com"},
      {"x-shopify-api-version", "2026-01"},
      {"x-shopify-webhook-id", "b54557e4-bdd9-4b37-8a5f-bf7d70bcd043"},
      {"x-shopify-event-id", "98880550-7158-44b4-b7cd-2f97c8b6a0b4"},
      {"x-shopify-triggered-at", "2026-01-10T16:00:00.123Z"},
      {"x-shopify-hmac-sha256", std::string(kShopifyHeader)},
  };
}

TEST(ShopifyWebhookIdentity, ReadsEveryHeaderOfADelivery) {
  const auto identity = webhook::read_shopify_webhook_identity(header_lookup(delivery_headers()));
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(*identity, (webhook::ShopifyWebhookIdentity{
                           "orders/updated", "example.myshopify.com", "2026-01",
                           "b54557e4-bdd9-4b37-8a5f-bf7d70bcd043",
                           "98880550-7158-44b4-b7cd-2f97c8b6a0b4", "2026-01-10T16:00:00.123Z"}));
  // With both ids present the event id is the key, not the webhook id.
  EXPECT_EQ(identity->dedupe_key(), "98880550-7158-44b4-b7cd-2f97c8b6a0b4");
}

TEST(ShopifyWebhookIdentity, WithoutAnEventIdTheWebhookIdTellsRepeats) {
  auto headers = delivery_headers();
  headers.erase("x-shopify-event-id");
  headers.erase("x-shopify-triggered-at");
  const auto identity = webhook::read_shopify_webhook_identity(header_lookup(headers));
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_FALSE(identity->event_id.has_value());
  EXPECT_FALSE(identity->triggered_at.has_value());
  EXPECT_EQ(identity->dedupe_key(), "b54557e4-bdd9-4b37-8a5f-bf7d70bcd043");
}

TEST(ShopifyWebhookIdentity, RefusesADeliveryWithoutARequiredHeader) {
  // The event id and the trigger time are left out because a delivery may lack them, as the test
  // above shows.
  for (const char* name : {"x-shopify-topic", "x-shopify-shop-domain", "x-shopify-api-version",
                           "x-shopify-webhook-id"}) {
    auto missing = delivery_headers();
    missing.erase(name);
    auto result = webhook::read_shopify_webhook_identity(header_lookup(missing));
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().reason, RefusalReason::MissingHeader) << name;

    auto empty = delivery_headers();
    // The entry stays with a blank value, which must be told apart from the erased one above.
    empty[name] = "";
    result = webhook::read_shopify_webhook_identity(header_lookup(empty));
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().reason, RefusalReason::EmptyHeader) << name;
  }
}

TEST(ShopifyWebhookStaleness, ComparesUpdateTimesAsInstants) {
  struct Case {
    std::string_view incoming;
    std::string_view held;
    // True when the incoming time is the earlier one, false when it is equal or later, nullopt
    // when either text is no full timestamp.
    std::optional<bool> stale;
  };
  // Row two is 16:00:01Z against 16:00:00Z, so it is newer although its text sorts first.
  // Fractions compare by value: .100 is earlier than .25 although 100 exceeds 25. The nullopt rows
  // lack a time, name an impossible day, lack an offset or end in a space.
  const std::vector<Case> cases{
      {"2026-01-10T11:00:00-05:00", "2026-01-10T16:00:01Z", true},
      {"2026-01-10T11:00:01-05:00", "2026-01-10T16:00:00Z", false},
      {"2026-01-10T16:00:00Z", "2026-01-10T11:00:00-05:00", false},  // the same instant
      {"2026-01-10T16:00:00.100Z", "2026-01-10T16:00:00.25Z", true},
      {"2026-01-10T17:30:00+01:30", "2026-01-10T16:00:00Z", false},
      {"2025-12-31T23:59:59Z", "2026-01-01T00:00:00+00:00", true},
      {"2026-01-10", "2026-01-10T16:00:00Z", std::nullopt},
      {"2026-02-30T00:00:00Z", "2026-01-10T16:00:00Z", std::nullopt},
      {"2026-01-10T16:00:00Z", "2026-01-10T16:00:00", std::nullopt},
      {"2026-01-10T16:00:00Z ", "2026-01-10T16:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(webhook::is_stale(c.incoming, c.held), c.stale) << c.incoming << " vs " << c.held;
  }
}

}  // namespace
