/*
 * ParseDotEnv turns .env text into an ordered list of name and value pairs, or fails with an error
 * naming only the bad line. LoadDotEnv reads a file and sets only the variables missing from the
 * environment. It either applies every line or none, and it reports missing and unusable paths
 * differently. The fixture gives each process its own temp path and clears the three test
 * variables before and after each test.
 */
#include "pkg/platform/dotenv.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(ParseDotEnv, AcceptedLines) {
  struct Case {
    const char* name;
    std::string text;
    Vars want;
  };
  // Results are compared as ordered vectors, so both the values and their positions are checked.
  const Case cases[] = {
      {"empty file", "", {}},
      {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"no final newline", "A=1", {{"A", "1"}}},
      {"blank lines and comments", "\n  \n# note\n   # indented note\nA=1\n\n", {{"A", "1"}}},
      {"white space around name and =", "  A \t=  value  \n", {{"A", "value"}}},
      {"export prefix", "export A=1\nexport\tB = 2\n", {{"A", "1"}, {"B", "2"}}},
      {"a variable called export", "export=1\n", {{"export", "1"}}},
      {"CRLF", "A=1\r\nB='x'\r\n", {{"A", "1"}, {"B", "x"}}},
      {"empty values", "A=\nB=''\nC=\"\"\nD=   # nothing\n", {{"A", ""}, {"B", ""}, {"C", ""}, {"D", ""}}},
      {"comment after white space", "A=value # note\nB=value\t#note\n", {{"A", "value"}, {"B", "value"}}},
      {"# inside a word is kept", "A=pa#ss\nB=#start\n", {{"A", "pa#ss"}, {"B", "#start"}}},
      {"= inside the value", "URL=http://h/?a=b&c=d\n", {{"URL", "http://h/?a=b&c=d"}}},
      {"single quotes are literal", R"(A='  a\n "b" #c  ')", {{"A", R"(  a\n "b" #c  )"}}},
      {"double-quote escapes", R"(A="l1\nl2\tt \"q\" \\ #x" # note)", {{"A", "l1\nl2\tt \"q\" \\ #x"}}},
      {"quotes inside an unquoted value", "A=it's \"fine\"\n", {{"A", "it's \"fine\""}}},
      {"later line wins, first position kept", "A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}},
      {"names", "_=1\na_B9=2\n", {{"_", "1"}, {"a_B9", "2"}}},
      {"byte-order mark", "\xEF\xBB\xBF" "A=1\n", {{"A", "1"}}},
      {"UTF-8 value", "GREETING=¡hola!\n", {{"GREETING", "¡hola!"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseDotEnv(c.text);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // For "A=1\nB=2\nA=3" the expected result is A=3 then B=2: a repeated name updates its first
    // slot.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseDotEnv, MalformedLinesNameTheLineNotTheValue) {
  struct Case {
    std::string text;
    int line;
  };
  const Case cases[] = {
      {"JUSTANAME\n", 1},
      {"A=1\n\n# c\nsecret-value-without-name\n", 4},
      {"=secret\n", 1},
      {"1A=secret\n", 1},
      {"A-B=secret\n", 1},
      {"A B=secret\n", 1},
      {"export =secret\n", 1},
      {"A='unterminated secret\n", 1},
      {"A=\"unterminated secret\n", 1},
      {"A=\"secret\"trailing\n", 1},
      {"A='secret' trailing\n", 1},
      {"A=\"bad \\q escape secret\"\n", 1},
      {"A=\"ends in backslash secret\\\n", 1},
      {"A=ok\r\nB\r\n", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseDotEnv(c.text);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "malformed .env line " + std::to_string(c.line));
    // Every input holds the word secret, and the message must never echo any part of the value.
    EXPECT_EQ(got.error().Message().find("secret"), std::string::npos);
  }
}

class LoadDotEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps parallel test processes from sharing one file.
    path_ = ::testing::TempDir() + "dotenv_test_" + std::to_string(::getpid()) + ".env";
    for (const char* n : kNames) ::unsetenv(n);
  }
  void TearDown() override {
    std::remove(path_.c_str());
    for (const char* n : kNames) ::unsetenv(n);
  }
  void write(const std::string& text) {
    // Binary mode writes the bytes exactly, with no newline translation.
    std::ofstream(path_, std::ios::binary) << text;
  }
  static std::string env(const char* name) {
    const char* v = std::getenv(name);
    // "<unset>" lets the tests tell an absent variable from an empty one.
    return v ? v : "<unset>";
  }

  static constexpr const char* kNames[] = {"DOTENV_T_NEW", "DOTENV_T_SET", "DOTENV_T_EMPTY"};
  std::string path_;
};

TEST_F(LoadDotEnvTest, RealEnvironmentWins) {
  ::setenv("DOTENV_T_SET", "from-env", 1);
  ::setenv("DOTENV_T_EMPTY", "", 1);
  write("DOTENV_T_NEW=from-file\nDOTENV_T_SET=from-file\nDOTENV_T_EMPTY=from-file\n");
  // LoadDotEnv's Error converts to false on success; the streamed message calls it a second time
  // only on failure.
  ASSERT_FALSE(LoadDotEnv(path_)) << LoadDotEnv(path_).Message();
  EXPECT_EQ(env("DOTENV_T_NEW"), "from-file");
  EXPECT_EQ(env("DOTENV_T_SET"), "from-env");
  EXPECT_EQ(env("DOTENV_T_EMPTY"), "");  // present but empty is not replaced
}

TEST_F(LoadDotEnvTest, MalformedFileAppliesNothing) {
  write("DOTENV_T_NEW=fine\nDOTENV_T_SET='unterminated hunter2\n");
  const Error err = LoadDotEnv(path_);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("line 2"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find("hunter2"), std::string::npos);
  // A parse failure is a different error from a missing file.
  EXPECT_FALSE(Is(err, ErrDotEnvMissing));
  EXPECT_EQ(env("DOTENV_T_NEW"), "<unset>");
}

TEST_F(LoadDotEnvTest, MissingAndUnusableFilesSayWhatIsWrong) {
  // Only a path that does not exist yields ErrDotEnvMissing; each case below must not.
  const Error missing = LoadDotEnv(path_ + ".absent");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(Is(missing, ErrDotEnvMissing));

  const std::string dir = ::testing::TempDir() + "dotenv_dir_" + std::to_string(::getpid());
  const std::string fifo = path_ + ".fifo", loop = path_ + ".loop", nul = path_ + ".nul", big = path_ + ".big";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody writes: reading it would wait for ever
  // A symlink pointing at itself makes opening fail with the system's loop error text.
  ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
  std::ofstream(nul, std::ios::binary) << std::string("A=1\nB=sec\0ret\n", 14);
  // The file is one byte over kMaxDotEnvBytes, which the expected message calls 1 MiB.
  std::ofstream(big, std::ios::binary) << std::string(kMaxDotEnvBytes + 1, '#');
  struct Case {
    std::string path, want;
  } cases[] = {
      {dir, dir + ": is a directory, not a regular file"},
      {fifo, fifo + ": is a FIFO, not a regular file"},
      {"/dev/zero", "/dev/zero: is a character device, not a regular file"},
      {loop, loop + ": Too many levels of symbolic links"},
      {nul, nul + ": NUL byte in .env line 2"},
      {big, big + ": larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Error err = LoadDotEnv(c.path);
    ASSERT_TRUE(err);
    EXPECT_FALSE(Is(err, ErrDotEnvMissing));
    EXPECT_EQ(err.Message(), c.want);
  }
  for (const auto& p : {fifo, loop, nul, big}) std::remove(p.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace platform
