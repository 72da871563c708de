/*
 * Checks how a list of Shopify fulfillments becomes one shipment status and one list of product
 * ids, and how a list of tracking events becomes an optional status. The parameterized tables pair
 * each input with its result and, for shipment statuses, with the exact warning lines expected. A
 * test that compares warnings through a capture creates it first, runs the projection and then
 * reads the collected lines, which live in one list per thread. The tracking tests and the test
 * without a sink read standard error instead.
 */
#include "service/sync/shopify_projection.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "service/diagnostics.hpp"

namespace service::sync::shopify_projection {
namespace {

using Statuses = std::vector<std::optional<std::string>>;

// Collects this thread's warning lines instead of letting them reach standard error.
class WarningCapture {
 public:
  // The unary plus turns the captureless lambda into a plain function pointer, so the lines have
  // to go to static storage and not to a member. Clearing here drops what an earlier capture on
  // the same thread collected.
  WarningCapture() : sink_(+[](std::string_view line) { lines().emplace_back(line); }) {
    lines().clear();
  }
  // The list is created on a thread's first call and outlives the capture object, so it can still
  // hold old lines until the next constructor clears it.
  static std::vector<std::string>& lines() {
    thread_local std::vector<std::string> captured;
    return captured;
  }

 private:
  ScopedWarningSink sink_;
};

// Builds one fulfillment per status, in the given order. The other fields are the same each time,
// so the status is the only thing that can change the result.
std::vector<ShopifyFulfillment> fulfillments_with(const Statuses& statuses) {
  std::vector<ShopifyFulfillment> fulfillments;
  for (const auto& status : statuses) fulfillments.push_back({"1", "success", status, {}});
  return fulfillments;
}

// One row of the status tables. The warnings are whole lines with their newline, in the order they
// are expected; an empty list asserts that nothing was warned.
struct StatusCase {
  Statuses shipment_statuses;
  std::string expected;
  std::vector<std::string> warnings;
};

// GoogleTest finds this overload by argument-dependent lookup and describes a failing row with it
// instead of dumping the bytes of the struct.
void PrintTo(const StatusCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.shipment_statuses) << " -> " << c.expected;
}

class DeriveStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(DeriveStatus, GivesTheMostAdvancedStatusAndWarnsPerUnknownText) {
  const StatusCase& c = GetParam();
  WarningCapture capture;
  ShipmentProjection projection =
      derive_shipment_projection(fulfillments_with(c.shipment_statuses));
  EXPECT_EQ(projection.shipment_status, c.expected);
  EXPECT_EQ(WarningCapture::lines(), c.warnings);
}

// Start of every expected warning line; a row appends the status as shown and the newline.
const std::string kUnknown = "[shipment_projection] Unrecognized shipment_status: ";

// An empty list means no fulfillment at all and gives Preparing, while a list holding nullopt is
// one fulfillment without a status and gives Packing. Repeated unknown texts are not merged:
// "bogus" twice expects two lines. An unknown text beside "in_transit" is warned about but does
// not hold the result back.
INSTANTIATE_TEST_SUITE_P(
    LevelTable, DeriveStatus,
    ::testing::Values(
        StatusCase{{}, "Preparing", {}}, StatusCase{{std::nullopt}, "Packing", {}},
        StatusCase{{"delivered"}, "Delivered", {}}, StatusCase{{"in_transit"}, "In Transit", {}},
        StatusCase{{"out_for_delivery"}, "In Transit", {}},
        StatusCase{{"attempted_delivery"}, "In Transit", {}},
        StatusCase{{"ready_for_pickup"}, "In Transit", {}},
        StatusCase{{"failure"}, "In Transit", {}}, StatusCase{{"label_printed"}, "Packing", {}},
        StatusCase{{"label_purchased"}, "Packing", {}}, StatusCase{{"confirmed"}, "Packing", {}},
        // Texts outside the table, compared exactly: each is one warning line and counts as
        // an absent status.
        StatusCase{{"label_created"}, "Packing", {kUnknown + "label_created\n"}},
        StatusCase{{"Delivered"}, "Packing", {kUnknown + "Delivered\n"}},
        StatusCase{{""}, "Packing", {kUnknown + "\n"}},
        StatusCase{{"delivered "}, "Packing", {kUnknown + "delivered \n"}},
        StatusCase{{"bogus", "bogus"}, "Packing", {kUnknown + "bogus\n", kUnknown + "bogus\n"}},
        StatusCase{{"bogus", "in_transit"}, "In Transit", {kUnknown + "bogus\n"}}));

// The result depends on rank, not on position: Packing is below In Transit, which is below
// Delivered. Pairs are therefore listed in both orders, and "failure" with "label_printed" gives
// In Transit either way.
INSTANTIATE_TEST_SUITE_P(
    AcrossFulfillments, DeriveStatus,
    ::testing::Values(StatusCase{{"label_printed", "delivered"}, "Delivered", {}},
                      StatusCase{{"delivered", "label_printed"}, "Delivered", {}},
                      StatusCase{{"failure", "label_printed"}, "In Transit", {}},
                      StatusCase{{"label_printed", "failure"}, "In Transit", {}},
                      StatusCase{{std::nullopt, "confirmed", std::nullopt}, "Packing", {}},
                      StatusCase{{"in_transit", "delivered", "confirmed"}, "Delivered", {}}));

// The id lists are joined as they come: {p1, p2}, {} and {p2, p1} give p1, p2, p2, p1. The unknown
// status of the third fulfillment neither drops its ids nor lowers the Delivered of the second.
TEST(DeriveProductIds, KeepsEveryIdInFulfillmentOrderWithDuplicates) {
  std::vector<ShopifyFulfillment> fulfillments{
      {"1", "success", std::nullopt, {"p1", "p2"}},
      {"2", "success", "delivered", {}},
      {"3", "success", "bogus", {"p2", "p1"}},
  };
  // Keeps the warning about "bogus" off standard error; its text is not compared here.
  WarningCapture capture;
  ShipmentProjection projection = derive_shipment_projection(fulfillments);
  EXPECT_EQ(projection.product_ids, (std::vector<std::string>{"p1", "p2", "p2", "p1"}));
  EXPECT_EQ(projection.shipment_status, "Delivered");
}

TEST(DeriveProductIds, EmptyWithoutFulfillments) {
  EXPECT_TRUE(derive_shipment_projection({}).product_ids.empty());
}

struct EscapeCase {
  const char* label;
  std::string status;
  std::string shown;  // how the warning line shows the status
};

// Printing the label alone keeps the control bytes under test out of the row's description.
void PrintTo(const EscapeCase& c, std::ostream* out) {
  *out << c.label;
}

class WarningLine : public ::testing::TestWithParam<EscapeCase> {};

// The status is outside text: whatever it holds, the warning stays one line that cannot pass for
// another module's, and printable text reads as it came.
TEST_P(WarningLine, ShowsControlCharactersEscapedOnOneLine) {
  const EscapeCase& c = GetParam();
  WarningCapture capture;
  (void)derive_shipment_projection(fulfillments_with({c.status}));
  // Comparing with a one-element vector also requires that the sink was called exactly once.
  EXPECT_EQ(WarningCapture::lines(), std::vector<std::string>{kUnknown + c.shown + "\n"});
}

// "OtherC0" passes a length of 10 because its literal begins with a NUL, which would otherwise end
// the string at once. The separator literal is split because "b" is a hex digit and would be read
// as part of \xa8. The unchanged text includes neighbours of the escaped ranges: U+00A0 follows
// the last C1 character U+009F, and U+2027 precedes U+2028.
INSTANTIATE_TEST_SUITE_P(
    Escapes, WarningLine,
    ::testing::Values(
        EscapeCase{"ForgedLine", "x\n[credential_loader] forged", "x\\n[credential_loader] forged"},
        EscapeCase{"CarriageReturnAndTab", "a\rb\tc", "a\\rb\\tc"},
        EscapeCase{"OtherC0", std::string("\0\x01\x1b[31mred", 10), "\\u{0}\\u{1}\\u{1b}[31mred"},
        EscapeCase{"Delete", "del\x7f", "del\\u{7f}"},
        EscapeCase{"C1", "\xc2\x80\xc2\x85\xc2\x9f", "\\u{80}\\u{85}\\u{9f}"},
        EscapeCase{"LineAndParagraphSeparators",
                   "a\xe2\x80\xa8"
                   "b\xe2\x80\xa9",
                   "a\\u{2028}b\\u{2029}"},
        // Not UTF-8: each stray byte is shown by its value, so none reaches a terminal raw.
        EscapeCase{"InvalidBytes", "\x85x\xff\xe2\x80", "\\x{85}x\\x{ff}\\x{e2}\\x{80}"},
        // A backslash is doubled: the text's own "\n" and a line break escaped here differ.
        EscapeCase{"BackslashN", "a\\nb", "a\\\\nb"},
        EscapeCase{"BackslashBeforeLineBreak", "a\\\nb", "a\\\\\\nb"},
        EscapeCase{"ForgedEscape", "\\u{85}\\x{ff}", "\\\\u{85}\\\\x{ff}"},
        EscapeCase{"PrintableTextUnchanged",
                   "\xc3\xa9t\xc3\xa9 \xc2\xa0\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 \xe2\x80\xa7 "
                   "\xf0\x9f\x94\x91 \"q\" /",
                   "\xc3\xa9t\xc3\xa9 \xc2\xa0\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87 \xe2\x80\xa7 "
                   "\xf0\x9f\x94\x91 \"q\" /"}));

// Relies on earlier captures having removed their sinks, since the tests can share one process.
TEST(Warnings, GoToStandardErrorWithoutASink) {
  ::testing::internal::CaptureStderr();
  (void)derive_shipment_projection(fulfillments_with({"weird"}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kUnknown + "weird\n");
}

// The states are in event order. An expected nullopt means there was no event, which differs from
// the text "Unknown".
struct TrackingCase {
  std::vector<std::string> states;
  std::optional<std::string> expected;
};

void PrintTo(const TrackingCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.states) << " -> " << ::testing::PrintToString(c.expected);
}

class NormalizeTracking : public ::testing::TestWithParam<TrackingCase> {};

// No sink is installed, so a warning would land in the captured standard error and break the empty
// comparison.
TEST_P(NormalizeTracking, MapsTheLastEventOnly) {
  std::vector<TrackingEvent> events;
  for (const auto& state : GetParam().states) events.push_back({"e", state});
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(normalize_tracking_state(events), GetParam().expected);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "tracking states are never warned";
}

// The texts known here differ from those for shipments: "label_created" gives Packing without a
// warning, while "out_for_delivery" is Unknown. A known earlier event does not help: "delivered"
// followed by "out_for_delivery" is still Unknown.
INSTANTIATE_TEST_SUITE_P(
    StateTable, NormalizeTracking,
    ::testing::Values(TrackingCase{{}, std::nullopt}, TrackingCase{{"delivered"}, "Delivered"},
                      TrackingCase{{"in_transit"}, "In Transit"},
                      TrackingCase{{"label_created"}, "Packing"},
                      TrackingCase{{"out_for_delivery"}, "Unknown"},
                      TrackingCase{{"Delivered"}, "Unknown"}, TrackingCase{{""}, "Unknown"},
                      TrackingCase{{"delivered", "out_for_delivery"}, "Unknown"},
                      TrackingCase{{"out_for_delivery", "label_created"}, "Packing"}));

}  // namespace
}  // namespace service::sync::shopify_projection
