#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "adk/sandbox/exec/fileops.h"
#include "adk/sandbox/domain/shared_profile.h"
#include "base/fs.h"
#include "rer-over/pkg/encrypt/crypto.h"
#include "rer-over/pkg/imageutil/codec.h"
#include "testsupport/ok.h"
#include "testsupport/temp_dir.h"

namespace adk::sandbox::exec {
namespace {

// sparseFile makes a file of the given size without writing its bytes.
void sparseFile(const std::string& path, int64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// noisePNG: a PNG of random pixels (it does not compress), padded after its end to size bytes.
std::string noisePNG(size_t size) {
  namespace iu = rer_over::pkg::imageutil;
  iu::RGBA8 px{1100, 1100, std::vector<uint8_t>(size_t(1100) * 1100 * 4)};
  std::mt19937 gen(7);
  for (auto& b : px.Pix) b = uint8_t(gen());
  auto img = iu::fromRGBA8(px);
  auto enc = img ? iu::encodePNG(*img) : base::Result<iu::Encoded>(std::unexpected(img.error()));
  EXPECT_TRUE(enc.has_value());
  std::string out(enc ? enc->View() : "");
  EXPECT_LE(out.size(), size);
  out.resize(size, '\0');
  return out;
}

class FileReadTest : public ::testing::Test {
 protected:
  void put(const std::string& rel, std::string_view data) {
    ASSERT_OK(base::fs::MkdirAll(base::fs::Dir(ws_.Join(rel))));
    ASSERT_OK(base::fs::WriteFile(ws_.Join(rel), data));
  }
  testsupport::TempDir ws_;
  FileOps ops_{ws_.path()};
  base::Context ctx_;
};

TEST_F(FileReadTest, ALongLineIsCutToTheLimitOutsideSkillRoots) {
  const std::string line(30000, 'x');
  put("long.txt", line);
  put("skills/s/long.txt", line);
  ops_.SetSkillRoots({ws_.Join("skills")});
  auto r = ops_.ReadFileDetailed(ctx_, "long.txt", std::nullopt, std::nullopt);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Content, std::string(20000, 'x'));
  EXPECT_TRUE(r.IsTruncated);
  EXPECT_EQ(r.TotalChars, 30000);
  EXPECT_EQ(r.TotalLines, 1);
  auto s = ops_.ReadFileDetailed(ctx_, "skills/s/long.txt", std::nullopt, std::nullopt);
  EXPECT_EQ(s.Content.size(), 30000u);
  EXPECT_FALSE(s.IsTruncated);
  put("two.txt", std::string(15000, 'a') + "\n" + std::string(10000, 'b'));
  auto two = ops_.ReadFileDetailed(ctx_, "two.txt", std::nullopt, std::nullopt);
  EXPECT_EQ(two.Content, std::string(15000, 'a'));
  EXPECT_TRUE(two.IsTruncated);
  EXPECT_EQ(two.TotalChars, 25001);
}

TEST_F(FileReadTest, LineWindows) {
  put("abc.txt", "a\nb\nc");
  put("a.txt", "a\n");
  put("empty.txt", "");
  struct Case {
    std::string path;
    std::optional<int64_t> start, limit;
    std::string content, err;
    int64_t lines;
  };
  const std::vector<Case> cases = {
      {"abc.txt", 2, 1, "b", "", 3},
      {"abc.txt", 0, std::nullopt, "a\nb\nc", "", 3},
      {"abc.txt", -3, 2, "a\nb", "", 3},
      {"abc.txt", 2, 0, "b\nc", "", 3},
      {"abc.txt", std::nullopt, 10, "a\nb\nc", "", 3},
      {"abc.txt", 4, std::nullopt, "", "start_line 4 exceeds total lines (3)", 3},
      {"a.txt", 2, std::nullopt, "", "", 2},
      {"empty.txt", std::nullopt, std::nullopt, "", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.start.value_or(-99)));
    auto r = ops_.ReadFileDetailed(ctx_, c.path, c.start, c.limit);
    EXPECT_EQ(r.Err, c.err);
    EXPECT_EQ(r.Content, c.content);
    EXPECT_EQ(r.TotalLines, c.lines);
    EXPECT_FALSE(r.IsTruncated);
    EXPECT_EQ(r.Path, ws_.Join(c.path));
  }
  EXPECT_EQ(ops_.ReadFileDetailed(ctx_, "abc.txt", 4, std::nullopt).TotalChars, 5);
}

TEST_F(FileReadTest, TextIsRepairedLineByLine) {
  // A line cut inside a character loses the broken end; a stray byte elsewhere stays and counts one.
  put("t.txt", "ok\xC3\n\xFFz\n");
  auto r = ops_.ReadFileDetailed(ctx_, "t.txt", std::nullopt, std::nullopt);
  EXPECT_EQ(r.Content, "ok\n\xFFz\n");
  EXPECT_EQ(r.TotalChars, 6);
  EXPECT_EQ(r.TotalLines, 3);
}

TEST_F(FileReadTest, KindsOfFailure) {
  ASSERT_OK(base::fs::MkdirAll(ws_.Join("d.png")));
  put("r.DOCX", "PK");
  for (bool raw : {false, true}) {
    auto dir = raw ? ops_.ReadFileRaw(ctx_, "d.png") : ops_.ReadFileDetailed(ctx_, "d.png", std::nullopt, std::nullopt);
    EXPECT_EQ(dir.Err, "Path is a directory, not a file: d.png");
    EXPECT_EQ(dir.Path, "");
  }
  EXPECT_EQ(ops_.ReadFileDetailed(ctx_, "none.txt", std::nullopt, std::nullopt).Err, "File not found: none.txt");
  EXPECT_EQ(ops_.ReadFileDetailed(ctx_, "r.DOCX", std::nullopt, std::nullopt).Err, "Unsupported file type: .docx");
  auto raw = ops_.ReadFileRaw(ctx_, "r.DOCX");
  EXPECT_EQ(raw.Err, "");
  EXPECT_EQ(raw.Content, "UEs=");
  EXPECT_TRUE(raw.Raw);
}

TEST_F(FileReadTest, RawReadsRegularFilesUpToTheLimit) {
  put("empty.bin", "");
  EXPECT_EQ(ops_.ReadFileRaw(ctx_, "empty.bin").Err, "File is empty");
  sparseFile(ws_.Join("big.bin"), MaxRawBytes + 1);
  EXPECT_EQ(ops_.ReadFileRaw(ctx_, "big.bin").Err, "File too large: exceeds 41943040 bytes");
  // An image is held whole: above the same limit it is refused with the same text.
  sparseFile(ws_.Join("big.png"), MaxRawBytes + 1);
  EXPECT_EQ(ops_.ReadFileDetailed(ctx_, "big.png", std::nullopt, std::nullopt).Err, "File too large: exceeds 41943040 bytes");
  ASSERT_EQ(::mkfifo(ws_.Join("pipe").c_str(), 0600), 0);
  EXPECT_EQ(ops_.ReadFileRaw(ctx_, "pipe").Err, "Not a regular file: " + ws_.Join("pipe"));
}

TEST_F(FileReadTest, AudioBecomesADataURI) {
  put("a.pcm", std::string("\x01\x02\x03\x04", 4));
  auto pcm = ops_.ReadFileDetailed(ctx_, "a.pcm", std::nullopt, std::nullopt);
  ASSERT_EQ(pcm.Err, "");
  const std::string prefix = "data:audio/wav;base64,";
  ASSERT_TRUE(pcm.Content.starts_with(prefix));
  auto wav = rer_over::pkg::encrypt::StdDecode(pcm.Content.substr(prefix.size()));
  ASSERT_OK(wav);
  EXPECT_EQ(wav->size(), 48u);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(wav->substr(4, 4), std::string("\x28\0\0\0", 4));
  EXPECT_EQ(wav->substr(24, 4), std::string("\x80\x3e\0\0", 4));
  EXPECT_EQ(wav->substr(40, 8), std::string("\x04\0\0\0\x01\x02\x03\x04", 8));
  EXPECT_EQ(pcm.TotalChars, int64_t(pcm.Content.size() - prefix.size()));
  EXPECT_EQ(pcm.TotalLines, 1);
  for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"a.m4a", "audio/mp4"}, {"a.mp3", "audio/mpeg"}, {"a.ogg", "audio/ogg"}}) {
    put(name, "x");
    EXPECT_TRUE(ops_.ReadFileDetailed(ctx_, name, std::nullopt, std::nullopt).Content.starts_with("data:" + type + ";base64,"))
        << name;
  }
  put("e.wav", "");
  EXPECT_EQ(ops_.ReadFileDetailed(ctx_, "e.wav", std::nullopt, std::nullopt).Err, "Audio file is empty");
  sparseFile(ws_.Join("big.wav"), MaxAudioBytes + 1);
  EXPECT_EQ(ops_.ReadFileDetailed(ctx_, "big.wav", std::nullopt, std::nullopt).Err,
            "Audio file too large: 52428801 bytes (max 52428800 bytes)");
}

TEST_F(FileReadTest, ImagesAboveTheThresholdAreReencodedAndAnnouncedAsEncoded) {
  const std::string atLimit = noisePNG(size_t(ImageReencodeThreshold));
  put("photo.jpg", atLimit);
  auto same = ops_.ReadFileDetailed(ctx_, "photo.jpg", std::nullopt, std::nullopt);
  EXPECT_EQ(same.Content, "data:image/jpeg;base64," + rer_over::pkg::encrypt::StdEncode(atLimit));
  EXPECT_EQ(same.TotalLines, 1);

  const std::string over = noisePNG(size_t(ImageReencodeThreshold) + 1);
  put("big.png", over);
  put("big.gif", over);
  auto png = ops_.ReadFileDetailed(ctx_, "big.png", std::nullopt, std::nullopt);
  ASSERT_TRUE(png.Content.starts_with("data:image/png;base64,")) << png.Err;
  auto bytes = rer_over::pkg::encrypt::StdDecode(png.Content.substr(22));
  ASSERT_OK(bytes);
  EXPECT_NE(*bytes, over);
  EXPECT_TRUE(bytes->starts_with("\x89PNG"));
  auto gif = ops_.ReadFileDetailed(ctx_, "big.gif", std::nullopt, std::nullopt);
  EXPECT_TRUE(gif.Content.starts_with("data:image/jpeg;base64,/9j/")) << gif.Content.substr(0, 40);

  // Bytes no decoder reads go out as they are.
  put("big.ico", std::string(size_t(ImageReencodeThreshold) + 1, 'i'));
  auto ico = ops_.ReadFileDetailed(ctx_, "big.ico", std::nullopt, std::nullopt);
  EXPECT_TRUE(ico.Content.starts_with("data:image/ico;base64,aWlp"));
  put("e.png", "");
  EXPECT_EQ(ops_.ReadFileDetailed(ctx_, "e.png", std::nullopt, std::nullopt).Err, "Image file is empty");
}

TEST_F(FileReadTest, ProtectedFilesAreNotReadOrEditedByAnyPath) {
  testsupport::TempDir secrets;
  ASSERT_OK(base::fs::WriteFile(secrets.Join("auth.json"), "{\"token\":1}"));
  ASSERT_OK(base::fs::MkdirAll(secrets.Join("vault")));
  ASSERT_OK(base::fs::WriteFile(secrets.Join("vault/k.png"), "k"));
  ASSERT_OK(base::fs::Symlink(secrets.Join("auth.json"), ws_.Join("innocent.txt")));
  ASSERT_EQ(::link(secrets.Join("auth.json").c_str(), ws_.Join("hard.txt").c_str()), 0);
  put("fine.txt", "fine");
  ops_.SetProtectedFiles(protectedfiles::New({.Files = {secrets.Join("auth.json")}, .Folders = {secrets.Join("vault")}}));
  for (const std::string& path : {std::string("innocent.txt"), std::string("hard.txt"), secrets.Join("auth.json"),
                                  "../" + base::fs::Base(secrets.path()) + "/auth.json"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(ops_.ReadFileDetailed(ctx_, path, std::nullopt, std::nullopt).Err, "Read not allowed: " + path);
    EXPECT_EQ(ops_.ReadFileRaw(ctx_, path).Err, "Read not allowed: " + path);
    EXPECT_FALSE(ops_.ReadFile(path).has_value());
    EXPECT_EQ(ops_.EditFileDetailed(ctx_, path, {{.Find = "token", .Replace = "x"}}).Err, "Read not allowed: " + path);
    EXPECT_TRUE(ops_.EditFile(path, {{.Find = "token", .Replace = "x"}}));
  }
  // An image below a protected folder, as view_image reads it.
  EXPECT_EQ(ops_.ReadFileDetailed(ctx_, secrets.Join("vault/k.png"), std::nullopt, std::nullopt).Err,
            "Read not allowed: " + secrets.Join("vault/k.png"));
  EXPECT_EQ(base::fs::ReadFile(secrets.Join("auth.json")).value_or(""), "{\"token\":1}") << "no edit went through";
  EXPECT_EQ(ops_.ReadFileDetailed(ctx_, "fine.txt", std::nullopt, std::nullopt).Content, "fine");
  EXPECT_OK(ops_.EditFile("fine.txt", {{.Find = "fine", .Replace = "good"}}));
  EXPECT_EQ(ops_.ReadFile("fine.txt").value_or(""), "good");
}

// What is not a regular file of an ordinary file system is refused before a byte is read: the
// server's own environment, a device that never ends, a fifo nobody writes, the server's input.
TEST_F(FileReadTest, OnlyRegularFilesAreRead) {
  ASSERT_EQ(::mkfifo(ws_.Join("pipe.txt").c_str(), 0600), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string input = "/proc/self/fd/" + std::to_string(ends[0]);
  for (const std::string& path : {std::string("/proc/self/environ"), std::string("/dev/zero"), std::string("pipe.txt"), input}) {
    SCOPED_TRACE(path);
    const std::string refused = "Not a regular file: " + (path.starts_with('/') ? path : ws_.Join(path));
    EXPECT_EQ(ops_.ReadFileDetailed(ctx_, path, std::nullopt, std::nullopt).Err, refused);
    EXPECT_EQ(ops_.ReadFileRaw(ctx_, path).Err, refused);
    EXPECT_FALSE(ops_.ReadFile(path).has_value());
  }
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(ops_.ReadFileDetailed(ctx_, "/proc/self/environ", 1, 5).Err, "Not a regular file: /proc/self/environ");
}

// A huge file (sparse: it costs no disk) is read up to the bound and said to be cut; one line
// of it is held only up to its own bound.
TEST_F(FileReadTest, AHugeFileIsReadUpToTheBound) {
  sparseFile(ws_.Join("huge.txt"), int64_t(8) << 30);
  auto r = ops_.ReadFileDetailed(ctx_, "huge.txt", std::nullopt, std::nullopt);
  EXPECT_EQ(r.Err, "");
  EXPECT_TRUE(r.IsTruncated);
  EXPECT_EQ(r.TotalChars, MaxTextReadBytes);
  EXPECT_EQ(r.TotalLines, 1);
  EXPECT_EQ(int64_t(r.Content.size()), TextCharLimit);
}

// A read whose call has ended stops with the call's error, for every kind of read; one that ends
// while a text is read stops at the next piece and gives no window. A line in a legacy encoding
// shows where the read is: its decoder ends the call once the first piece has been read.
TEST_F(FileReadTest, AReadWhoseCallEndsStopsWithItsError) {
  put("notes.txt", "words");
  put("photo.png", "not really a png");
  put("voice.wav", "RIFF....");
  put("blob.bin", "bytes");
  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  const std::string canceled = base::Canceled.Text();
  for (const std::string path : {"notes.txt", "photo.png", "voice.wav"}) {
    EXPECT_EQ(ops_.ReadFileDetailed(ended, path, std::nullopt, std::nullopt).Err, canceled) << path;
    EXPECT_EQ(ops_.ReadFileRaw(ended, path).Err, canceled) << path;
  }

  std::string text = "caf\xE9\n";
  while (text.size() < size_t(512) << 10) text += "an ordinary line of the log\n";
  text += "caf\xE9 again\n";  // in the last piece: decoded only by a read that went on
  put("legacy.txt", text);
  auto [reading, stop] = base::WithCancel(ctx_);
  int decoded = 0;
  ops_.SetLegacyDecoderProvider([&, stop = stop] {
    return shell::Decoder([&, stop](std::string_view) -> std::optional<std::string> {
      ++decoded;
      stop();
      return std::nullopt;
    });
  });
  auto r = ops_.ReadFileDetailed(reading, "legacy.txt", std::nullopt, std::nullopt);
  EXPECT_EQ(r.Err, canceled);
  EXPECT_EQ(r.Content, "");
  EXPECT_EQ(decoded, 1) << "nothing read after the piece the call ended in";
  // The same read under a live context reads it all.
  auto whole = ops_.ReadFileDetailed(ctx_, "legacy.txt", std::nullopt, std::nullopt);
  EXPECT_EQ(whole.Err, "");
  EXPECT_EQ(whole.TotalLines, int64_t(std::count(text.begin(), text.end(), '\n')) + 1);
}

// With the session's access map, what its sandbox may not see is not read either, by any name.
TEST_F(FileReadTest, WhatTheSandboxMayNotSeeIsNotRead) {
  testsupport::TempDir data;
  ASSERT_OK(base::fs::MkdirAll(data.Join("accounts/a")));
  ASSERT_OK(base::fs::WriteFile(data.Join("accounts/a/rollout.jsonl"), "HISTORY"));
  ASSERT_OK(base::fs::Symlink(data.Join("accounts/a/rollout.jsonl"), ws_.Join("h.txt")));
  put("fine.txt", "fine");
  domain::FileSystemSandboxPolicy fs{.Kind = std::string(domain::KindRestricted)};
  fs.Entries = {{.Path = domain::SpecialOf(domain::SpecialRoot), .Access = "read"}};
  auto deny = domain::PathEntries({data.Join("accounts")}, "deny", "path");
  ASSERT_OK(deny);
  fs.Entries.insert(fs.Entries.end(), deny->begin(), deny->end());
  auto map = accessmap::New({.FileSystem = fs, .Cwd = ws_.path()});
  ASSERT_OK(map);
  ops_.SetAccessMap(*map);
  for (const std::string& path : {data.Join("accounts/a/rollout.jsonl"), std::string("h.txt")})
    EXPECT_EQ(ops_.ReadFileDetailed(ctx_, path, std::nullopt, std::nullopt).Err, "Read not allowed: " + path);
  EXPECT_EQ(ops_.ReadFileDetailed(ctx_, "fine.txt", std::nullopt, std::nullopt).Content, "fine");
}

TEST(JoinLinesWithLimit, CutsOnlyAFirstLineLongerThanTheLimit) {
  EXPECT_EQ(joinLinesWithLimit({"ab", "cd"}, 5), std::make_pair(std::string("ab\ncd"), false));
  EXPECT_EQ(joinLinesWithLimit({"ab", "cd"}, 4), std::make_pair(std::string("ab"), true));
  EXPECT_EQ(joinLinesWithLimit({"a\xFF" "bc"}, 2), std::make_pair(std::string("a\xEF\xBF\xBD"), true));
  EXPECT_EQ(joinLinesWithLimit({"", "abc"}, 2), std::make_pair(std::string("ab"), true));
}

}  // namespace
}  // namespace adk::sandbox::exec
