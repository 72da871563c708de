/*
 * Checks the text forms and the equality of SecretStoreError. A parameterized suite runs each
 * listed kind through code_text, to_string and the streamed debug form, with the expected texts
 * built from that kind's row. Separate tests pin down the quoting in the debug form and show that
 * both kind and message count in a comparison.
 */
#include "service/security/secret_store.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace service::security {
namespace {

template <class T>
std::string debug_form(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

struct KindCase {
  SecretStoreErrorKind kind;
  std::string code;
  std::string name;
};

// GoogleTest finds this by argument-dependent lookup, so a failing case is reported by its kind's
// own stream form rather than as raw bytes.
void PrintTo(const KindCase& c, std::ostream* out) {
  *out << c.kind;
}

class SecretStoreErrorKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(SecretStoreErrorKinds, HaveFixedCodeTextsAndNameTheirEnumeratorInTheDebugForm) {
  const KindCase& c = GetParam();
  EXPECT_EQ(code_text(c.kind), c.code);
  EXPECT_EQ(to_string(SecretStoreError{c.kind, "detail"}), c.code + ": detail");
  EXPECT_EQ(debug_form(SecretStoreError{c.kind, "detail"}),
            "SecretStoreError { kind: " + c.name + ", message: \"detail\" }");
}

INSTANTIATE_TEST_SUITE_P(
    All, SecretStoreErrorKinds,
    ::testing::Values(KindCase{SecretStoreErrorKind::Missing, "missing", "Missing"},
                      KindCase{SecretStoreErrorKind::BackendUnavailable, "backend_unavailable",
                               "BackendUnavailable"},
                      KindCase{SecretStoreErrorKind::InvalidReference, "invalid_reference",
                               "InvalidReference"},
                      KindCase{SecretStoreErrorKind::WriteFailed, "write_failed", "WriteFailed"},
                      KindCase{SecretStoreErrorKind::Corrupt, "corrupt", "Corrupt"}));

TEST(SecretStoreError, DisplayFormIsCodeTextThenMessage) {
  SecretStoreError error{SecretStoreErrorKind::Missing, "fallback secret not found: encfile:x"};
  EXPECT_EQ(to_string(error), "missing: fallback secret not found: encfile:x");
}

// Inner quotes and backslashes each gain a backslash, so the end of the message stays
// recognizable.
TEST(SecretStoreError, DebugFormQuotesTheMessage) {
  SecretStoreError error{SecretStoreErrorKind::WriteFailed, R"(say "no" \ twice)"};
  EXPECT_EQ(debug_form(error),
            R"(SecretStoreError { kind: WriteFailed, message: "say \"no\" \\ twice" })");
}

TEST(SecretStoreError, ComparesKindAndMessage) {
  SecretStoreError missing{SecretStoreErrorKind::Missing, "m"};
  // The extra parentheses keep the commas inside the braces from being taken as macro argument
  // separators.
  EXPECT_EQ(missing, (SecretStoreError{SecretStoreErrorKind::Missing, "m"}));
  EXPECT_NE(missing, (SecretStoreError{SecretStoreErrorKind::BackendUnavailable, "m"}));
  EXPECT_NE(missing, (SecretStoreError{SecretStoreErrorKind::Missing, "n"}));
}

}  // namespace
}  // namespace service::security
