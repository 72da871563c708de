// The check runner's command-line parser and the source paths of its report, below the
// command-line cases that run the built executables (crates/selfcheck/tests).
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "source_path.hpp"

namespace check_runner {
namespace {

struct RefusalCase {
  const char* label;
  std::vector<std::string> args;
  std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.label;
}

class UnknownShortOption : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(UnknownShortOption, IsEchoedWhole) {
  const RefusalCase& c = GetParam();
  const std::vector<std::string_view> args(c.args.begin(), c.args.end());
  auto parsed = parse_options(args);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnknownShortOption,
    ::testing::Values(
        RefusalCase{"Ascii", {"-x"}, "Unrecognized option: 'x'"},
        RefusalCase{"AfterAKnownOne", {"-qx"}, "Unrecognized option: 'x'"},
        // One character of two, three and four bytes: never a lone byte of it.
        RefusalCase{"TwoByteCharacter", {"-\xc3\xa9"}, "Unrecognized option: '\xc3\xa9'"},
        RefusalCase{"AfterAKnownOneOutsideAscii",
                    {"-q\xe2\x82\xac"
                     "x"},
                    "Unrecognized option: '\xe2\x82\xac'"},
        RefusalCase{
            "FourByteCharacter", {"-\xf0\x9f\x94\x91"}, "Unrecognized option: '\xf0\x9f\x94\x91'"},
        // Not UTF-8: no character can be told apart, so the option is echoed as given.
        RefusalCase{"InvalidBytes", {"-\xff\xfe"}, "Unrecognized option: '\xff\xfe'"},
        RefusalCase{"InvalidAfterAKnownOne", {"-q\xc3"}, "Unrecognized option: '\xc3'"}));

TEST(ShortOptions, KnownOnesStillCombine) {
  const std::vector<std::string_view> args{"-qh", "filter"};
  auto parsed = parse_options(args);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_TRUE(parsed->quiet);
  EXPECT_TRUE(parsed->help);
  EXPECT_EQ(parsed->filters, std::vector<std::string>{"filter"});
}

TEST(ThreadCount, RefusalNamesWhereTheValueCameFrom) {
  EXPECT_EQ(parse_thread_count("0", ThreadCountSource::CommandLine).error(),
            "argument for --test-threads must not be 0");
  EXPECT_EQ(parse_thread_count("x", ThreadCountSource::Environment).error(),
            "value of SELFCHECK_TEST_THREADS must be a number > 0");
  EXPECT_EQ(parse_thread_count("3", ThreadCountSource::Environment).value(), 3u);
}

struct PathCase {
  std::string path;
  std::string root;
  std::string shown;
};

void PrintTo(const PathCase& c, std::ostream* out) {
  *out << c.path << " under " << c.root;
}

class ReportPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(ReportPath, IsRelativeToTheRootWithForwardSlashes) {
  EXPECT_EQ(relative_source_path(GetParam().path, GetParam().root), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportPath,
    ::testing::Values(
        PathCase{"/src/repo/crates/a.cpp", "/src/repo", "crates/a.cpp"},
        PathCase{"/src/repo/crates/a.cpp", "/src/repo/", "crates/a.cpp"},
        // What MSVC makes of a path that CMake gave with forward slashes.
        PathCase{"C:\\src\\repo\\crates\\service\\src\\a.cpp", "C:/src/repo",
                 "crates/service/src/a.cpp"},
        PathCase{"C:/src/repo\\crates/a.cpp", "C:/src/repo", "crates/a.cpp"},
        // Already relative (a compiler that trimmed it), or somewhere else: left as it is.
        PathCase{"crates/a.cpp", "/src/repo", "crates/a.cpp"},
        PathCase{"/src/repository/a.cpp", "/src/repo", "/src/repository/a.cpp"},
        PathCase{"/usr/include/c++/12/expected", "/src/repo", "/usr/include/c++/12/expected"},
        PathCase{"/src/repo", "/src/repo", "/src/repo"}));

TEST(ReportPath, RootIsTheRepositoryThisRunnerWasBuiltFrom) {
  EXPECT_EQ(relative_source_path(__FILE__, source_root()),
            "crates/service/tests/check_runner_test.cpp");
}

}  // namespace
}  // namespace check_runner
