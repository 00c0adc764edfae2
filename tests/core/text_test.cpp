#include "core/text.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/daily_log.h"
#include "core/log_text.h"
#include "support/sandbox.h"

using testing_support::FileExists;
using testing_support::TempDir;

namespace {

TEST(CreateDirectoryPath, CreatesEveryMissingLevel) {
  TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // Rooted, with either separator, and relative to the working directory.
  EXPECT_TRUE(core::CreateDirectoryPath(dir.path() + "\\a\\b"));
  EXPECT_TRUE(FileExists(dir / "a/b"));
  EXPECT_TRUE(core::CreateDirectoryPath("rel\\x/y"));
  EXPECT_TRUE(FileExists(dir / "rel/x/y"));
  EXPECT_TRUE(core::CreateDirectoryPath(dir.path() + "/a/b"));        // already there
  EXPECT_TRUE(core::CreateDirectoryPath("C:" + dir.path() + "\\d"));  // drive letter dropped
  EXPECT_TRUE(FileExists(dir / "d"));
  // A failure names the level that failed, for its caller to report.
  testing_support::WriteFile(dir / "file", "x");
  EXPECT_EQ(core::CreateDirectoryPath(dir.path() + "/file/sub").reason(),
            "ERROR: create directory " + dir.path() + "/file/sub failed (error 20)");
}

TEST(ReplacePlaceholder, FirstOccurrenceOnly) {
  std::string text = "/cgi?out=%PIN%&again=%PIN%";
  EXPECT_EQ(core::ReplacePlaceholder(text, "%PIN%", "3"), 22);
  EXPECT_EQ(text, "/cgi?out=3&again=%PIN%");
  std::string unchanged = "no marker";
  EXPECT_EQ(core::ReplacePlaceholder(unchanged, "%PIN%", "3"), 0);
  EXPECT_EQ(unchanged, "no marker");
  // The part after the placeholder is cut at 255 characters.
  std::string longer = "%X%" + std::string(300, 'a');
  core::ReplacePlaceholder(longer, "%X%", "b");
  EXPECT_EQ(longer, "b" + std::string(255, 'a'));
  // A C buffer never overflows.
  char small[8] = "ab%X%cd";
  EXPECT_EQ(core::ReplacePlaceholder(small, sizeof small, "%X%", "123456789"), 7);
  EXPECT_STREQ(small, "ab12345");
}

TEST(UnescapeCrLf, TurnsEscapesIntoLineEnds) {
  const char src[] = "\\r\\nx\\t\\";
  char dst[16] = {};
  std::size_t n = core::UnescapeCrLf(dst, src, sizeof src - 1);
  EXPECT_EQ(std::string(dst, n), "\r\nx\\t\\");
}

TEST(PrintableText, OneLineOfDeviceText) {
  const std::string text = "a\r\nb\tc\x1b[2J\x7f\\d\xc2\x9b\xc3\xa9";
  EXPECT_EQ(core::PrintableText(text), "a\\r\\nb\\tc\\x1B[2J\\x7F\\d\\xC2\\x9B\xc3\xa9");
  EXPECT_EQ(core::PrintableText(text, core::Backslash::kEscaped),
            "a\\r\\nb\\tc\\x1B[2J\\x7F\\\\d\\xC2\\x9B\xc3\xa9");
}

// What a written line shows: passwords masked wherever they stand, stray
// control bytes escaped, the gateway's own line ends and everything else
// as it was.
TEST(SecretMask, MasksPasswordsAndStrayControlBytes) {
  const core::SecretMask mask({"s3cr3t!", "ab", "s3cr3t!"});
  const std::pair<std::string, std::string> cases[] = {
      // clang-format off
      {"GET /a?user=u&pwd=xyz&n=1 HTTP/1.0\r\nAuthorization: Basic dTpw\r\n\r\n",
       "GET /a?user=u&pwd=***&n=1 HTTP/1.0\r\nAuthorization: ***\r\n\r\n"},
      {"'GET / HTTP/1.0\\r\\nproxy-authorization: Digest username=\"u\", response=\"9f\"\\r\\n'",
       "'GET / HTTP/1.0\\r\\nproxy-authorization: ***\\r\\n'"},
      {"rtsp://admin:p@ss@10.0.0.1:554/live and http://u:v@h and ftp://host:21/x",
       "rtsp://admin:***@10.0.0.1:554/live and http://u:***@h and ftp://host:21/x"},
      {"loginPwd=zz Password=q passwd= bypass=1 pw=1", "loginPwd=*** Password=*** passwd= bypass=1 pw=***"},
      {"s3cr3t! s3cr3t%21 %73%33cr3t%21 S3CR3T!", "*** *** *** S3CR3T!"},
      {"ab 1 stays", "ab 1 stays"},
      {"esc \x1b[31m del \x7f c1 \xc2\x9b tab\tcr\r", "esc \\x1B[31m del \\x7F c1 \\xC2\\x9B tab\tcr\r"},
      // clang-format on
  };
  for (const auto& [line, shown] : cases) {
    std::string out = "> ";
    mask.Append(line, out);
    EXPECT_EQ(out, "> " + shown) << line;
    std::string again;
    mask.Append(shown, again);  // masking twice changes nothing
    EXPECT_EQ(again, shown);
  }
  // The configuration's passwords, for every writer of the process.
  core::RegisterSecret("Zq-registered");
  EXPECT_EQ(core::Loggable("key Zq-registered"), "key ***");
}

// A daily log name planted as a link (to a file of ours, to a FIFO) or as a
// FIFO is not written through nor waited on: one console line names it.
TEST(DailyLog, PlantedNameIsLeftAlone) {
  TempDir dir;
  const std::string target = dir / "target.txt";
  const std::string fifo = dir / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string format = dir / "cam_%d_%04d%02d%02d.log";
  const std::string name = testing_support::DatedName(dir / "cam_7_%04d%02d%02d.log", true);
  const std::string points_to[] = {target, fifo, ""};
  for (const std::string& to : points_to) {
    SCOPED_TRACE(to);
    testing_support::WriteFile(target, "mine\n");
    if (to.empty())
      ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
    else
      ASSERT_EQ(symlink(to.c_str(), name.c_str()), 0);
    testing::internal::CaptureStdout();
    core::AppendDailyLog(format.c_str(), 7, "line");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing_support::CountOf(console, name), 1u) << console;
    EXPECT_EQ(testing_support::ReadFile(target), "mine\n");
    ASSERT_EQ(unlink(name.c_str()), 0);
  }
}

}  // namespace
