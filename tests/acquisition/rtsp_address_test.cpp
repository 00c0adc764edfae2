// The RTSP camera's address and the capture moments of its frames.
#include "acquisition/camera/access_unit.h"
#include "acquisition/camera/rtsp_address.h"

#include <gtest/gtest.h>

#include <vector>

TEST(RtspAddress, BuiltFromTheConfigurationWithCredentialsEncoded) {
  struct Row {
    const char* uri;
    const char* user;
    const char* password;
    const char* expected;
  } rows[] = {
      {"/stream", "", "", "rtsp://10.0.0.5:554/stream"},
      {"stream", "", "", "rtsp://10.0.0.5:554/stream"},
      {"RTSP://cam/a", "", "", "RTSP://cam/a"},
      {"/s", "ad min", "p@ss:w/rd", "rtsp://ad%20min:p%40ss%3Aw%2Frd@10.0.0.5:554/s"},
      // Credentials written into the address win; logs never show them.
      {"rtsp://u:p@cam:8554/live?a=b@c", "other", "x", "rtsp://u:p@cam:8554/live?a=b@c"},
      {"rtsp://u:p@cam:8554/live?a=b@c", "", "", "rtsp://cam:8554/live?a=b@c"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(acquisition::RtspAddress("10.0.0.5", 554, row.uri, row.user, row.password),
              row.expected)
        << row.uri;
  EXPECT_TRUE(acquisition::IsRtspUri("Rtsp://x"));
  EXPECT_FALSE(acquisition::IsRtspUri("/rtsp://x"));
}

TEST(ClassifyPiece, FirstSliceBeginsAFrameOtherSlicesJoinParameterSetsLead) {
  using B = std::vector<std::uint8_t>;
  struct Row {
    B bytes;
    bool hevc;
    acquisition::PieceKind kind;
  } rows[] = {
      // H.264: SPS, PPS, then an IDR slice with first_mb 0 (top bit set).
      {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84},
       false,
       acquisition::PieceKind::kBeginsPicture},
      {{0, 0, 1, 0x41, 0x9A, 0x02}, false, acquisition::PieceKind::kBeginsPicture},
      // A second slice of the picture: first_mb not 0.
      {{0, 0, 1, 0x41, 0x3A, 0x02}, false, acquisition::PieceKind::kContinuesPicture},
      {{0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x06, 0x05, 0x10},
       false,
       acquisition::PieceKind::kNoPicture},
      // H.265: VPS (32) alone; an IDR_W_RADL slice (19) first in its picture,
      // and a later slice segment of a TRAIL_R picture (1).
      {{0, 0, 1, 0x40, 0x01, 0x0C}, true, acquisition::PieceKind::kNoPicture},
      {{0, 0, 1, 0x26, 0x01, 0xAF}, true, acquisition::PieceKind::kBeginsPicture},
      {{0, 0, 1, 0x02, 0x01, 0x2F}, true, acquisition::PieceKind::kContinuesPicture},
      {{0, 0, 1}, false, acquisition::PieceKind::kNoPicture},
  };
  for (const Row& row : rows)
    EXPECT_EQ(acquisition::ClassifyPiece(row.bytes.data(), row.bytes.size(), row.hevc), row.kind)
        << testing::PrintToString(row.bytes);
}

TEST(CaptureClock, SpacesFramesByTheirTimesWhateverTheirArrival) {
  // Frames 100 ms apart handed over one period late, in bursts: the moments
  // follow the camera's spacing from the earliest arrival on (the first,
  // before the period is known, excepted; a late one moves the anchor by
  // 1 ms a second at most).
  acquisition::CaptureClock clock;
  const std::int64_t arrivals[] = {1'100'000, 1'250'000, 1'300'000, 1'400'000, 1'560'000};
  std::vector<std::int64_t> moments;
  for (int i = 0; i < 5; ++i) moments.push_back(clock.Moment(i * 100'000, arrivals[i], true));
  EXPECT_EQ(moments,
            (std::vector<std::int64_t>{1'100'000, 1'150'000, 1'200'000, 1'300'000, 1'400'160}));
  // A restarted counter is a new clock, not a frame far in the past.
  EXPECT_EQ(clock.Moment(0, 9'000'000, true), 8'900'000);
  // A camera clock slower than ours is followed by up to 1 ms a second.
  acquisition::CaptureClock slow;
  std::int64_t last = 0;
  for (int s = 0; s <= 100; ++s) last = slow.Moment(s * 1'000'000, s * 1'001'000LL, false);
  EXPECT_NEAR(static_cast<double>(100 * 1'001'000LL - last), 0, 2'000);
}
