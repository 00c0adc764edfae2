#include "app/configuration.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstdio>

#include "acquisition/camera/decoder_budget.h"
#include "acquisition/camera/rtsp_address.h"
#include "alarm/alarm_start.h"
#include "camera_http/alarm_input.h"
#include "core/console.h"
#include "core/log_text.h"
#include "core/profile/user_profile.h"
#include "core/report.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/paths.h"

namespace app {

namespace {

constexpr const char* kStreamInitFailed = "Unable to initialize the MJPEG stream for the camera %d";
// What the status port shows for a camera whose stream is never started.
constexpr const char* kNotStreamedKeys =
    "not started: its CameraRef cannot name a directory or its CamPort is no TCP port (see the log)";
constexpr const char* kNotStreamedInit = "not started: its stream could not be set up (see the log)";
constexpr const char* kBadReference =
    "ERROR: camera %d: the reference '%s' cannot name a directory below FilePath";
constexpr const char* kBadPort = "ERROR: camera %d: CamPort %d is not a TCP port (1 to 65535)";
constexpr const char* kStallTimeoutOutOfRange =
    "WARNING: camera %d: StreamStallTimeout %d is not 1 to %d seconds: %d is used";
constexpr int kDefaultStallTimeoutSeconds = 10;
constexpr int kMaxStallTimeoutSeconds = 3600;
constexpr const char* kBadRtspTransport =
    "WARNING: camera %d: RtspTransport \"%s\" is not \"auto\", \"tcp\" or \"udp\": auto is used";
constexpr const char* kClipSecondsOutOfRange =
    "WARNING: camera %d: AlarmClipSeconds %d is not 1 to %d seconds: %d is used";
constexpr int kDefaultClipSeconds = 120;
constexpr int kMaxClipSeconds = 3600;
constexpr const char* kBadAllowBasicAuth =
    "WARNING: %s: AllowBasicAuth %d is not 0 or 1: Basic authentication stays refused";
constexpr const char* kBadModel = "WARNING: camera %d: CameraModel %d is not a model number";
constexpr const char* kCamerasFile = "qxacam.ini";
constexpr const char* kStreamFileSuffix = "_mjpegstream.mjpeg";
// An RTSP camera's ring holds compressed video, not JPEG frames: a file of
// its own name, so a camera switched from one kind to the other never reads
// the other kind's bytes.
constexpr const char* kRtspStreamFileSuffix = "_rtspstream.h26x";
constexpr const char* kBadStreamType =
    "WARNING: camera %d: StreamType \"%s\" is neither \"mjpeg\" nor \"rtsp\": mjpeg is used";
constexpr const char* kUndefinedPath = "[undefined]";
constexpr std::size_t kPathMax = 259;
constexpr std::size_t kFileNameMax = 255;
constexpr int kMissing = -9;
constexpr const char* kBadStatusPort =
    "ERROR: StatusPort %d is not a TCP port (1 to 65535, 0: off): the status port stays off";
constexpr int kMaxPort = 65535;
constexpr const char* kBadMaxDecoders =
    "WARNING: MaxDecoders %d is not 1 to %d: one decoder per core (%d) is used";
constexpr int kMaxDecodersLimit = 256;
constexpr const char* kBadJobSettleTime =
    "WARNING: JobSettleTime %d is not 1 to %d seconds: %d is used";
constexpr int kDefaultJobSettleTime = 2;
constexpr int kMaxJobSettleTime = 3600;
constexpr std::size_t kBindAddressMax = 63;
// Longest "StatusAllowedClients" read, as for "MonitorAllowedClients".
constexpr std::size_t kAllowedClientsMax = 4096;
// Longest "StatusUser" and "StatusPasswordHash" read (a hash of the longest
// salt is about 160 characters).
constexpr std::size_t kLoginTextMax = 255;

std::string Section(const char* format, int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, n);
  return buf;
}

// Reads an integer and writes it back at once, so the file ends complete.
// The write-backs of the loader are not reported: a profile the gateway may
// not write still configures it.
int ReadIntBack(core::ProfileFile& p, const std::string& section, const char* key, int def) {
  int v = def;
  p.GetInt(section, key, def, &v);
  (void)p.WriteInt(section, key, v);
  return v;
}

// Reads an integer that is written only when missing (read as `missing`).
int ReadIntIfMissing(core::ProfileFile& p, const std::string& section, const char* key, int def,
                     int missing) {
  int v = missing;
  p.GetInt(section, key, missing, &v);
  if (v == missing) {
    (void)p.WriteInt(section, key, def);
    v = def;
  }
  return v;
}

std::string ReadStringBack(core::ProfileFile& p, const std::string& section, const char* key,
                           const char* def, std::size_t max) {
  std::string v = p.GetString(section, key, def, max);
  (void)p.WriteString(section, key, v.c_str());
  return v;
}

// Texts written back only when empty: read with an empty default first.
std::string ReadPathIfEmpty(core::ProfileFile& p, const char* key, const char* def) {
  std::string v = p.GetString("Config", key, "", kPathMax);
  if (v.empty()) {
    (void)p.WriteString("Config", key, def);
    v = p.GetString("Config", key, "", kPathMax);
  }
  return v;
}

void MakeOneLevel(const std::string& path) { mkdir(path.c_str(), 0755); }  // failures ignored

void CreateUnderLock(const std::string& path) {
  platform::MutexLock guard(core::DirectoryLock);
  if (platform::Status made = core::CreateDirectoryPath(path); !made)
    core::ReportToInterface(made.reason(), core::ReportLevel::kError);
}

// The password of an address "scheme://user:PASSWORD@host/...", its "%XX"
// decoded; empty when it has none.
std::string UrlPassword(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  const std::string_view rest = url.substr(scheme_end + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = authority.substr(0, at).find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos) return "";
  const std::string_view encoded = authority.substr(colon + 1, at - colon - 1);
  auto hex = [](char c) {
    const int lower = c | 0x20;
    return c >= '0' && c <= '9' ? c - '0' : lower >= 'a' && lower <= 'f' ? lower - 'a' + 10 : -1;
  };
  std::string password;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size() && hex(encoded[i + 1]) >= 0 &&
        hex(encoded[i + 2]) >= 0) {
      password += static_cast<char>(hex(encoded[i + 1]) * 16 + hex(encoded[i + 2]));
      i += 2;
    } else {
      password += encoded[i];
    }
  }
  return password;
}

// A reference names a directory and a file below "FilePath": it must stay
// one plain path component, short enough for the stream file's name.
bool ReferenceIsSafe(const std::string& ref) {
  return platform::IsPathComponent(
      ref, {.max_size = kFileNameMax - std::string_view(kStreamFileSuffix).size()});
}

// What a camera's section says. Missing keys are written back, and land in
// the file, in the order they are read: the order below is the file's.
struct CameraKeys {
  std::string section;
  std::string ref;
  std::string address;
  int port = 0;
  std::string user;
  std::string password;
  int model = 0;
  std::string family;
  int permanent = 0;
  int id_in_server = 0;
  int iobox_id = 0;
  int extended_log = 0;
  int stall_timeout = kDefaultStallTimeoutSeconds;
  acquisition::RtspTransport transport = acquisition::RtspTransport::kAuto;
  bool allow_basic = false;
  std::string uri;
  acquisition::StreamKind kind = acquisition::StreamKind::kMjpeg;
  bool clip = false;
  int clip_seconds = kDefaultClipSeconds;
};

// Read with its default and not written back: a key for those who need it.
int ReadStallTimeout(core::ProfileFile& p, const std::string& section, int n) {
  int seconds = kDefaultStallTimeoutSeconds;
  p.GetInt(section, "StreamStallTimeout", kDefaultStallTimeoutSeconds, &seconds);
  if (seconds >= 1 && seconds <= kMaxStallTimeoutSeconds) return seconds;
  core::ReportToInterfaceF(core::ReportLevel::kError, kStallTimeoutOutOfRange, n, seconds,
                           kMaxStallTimeoutSeconds, kDefaultStallTimeoutSeconds);
  return kDefaultStallTimeoutSeconds;
}

// "AlarmClip" and "AlarmClipSeconds": read with their defaults and not
// written back, like the stall time-out.
void ReadAlarmClip(core::ProfileFile& p, const std::string& section, int n, CameraKeys& keys) {
  int on = 0;
  p.GetInt(section, "AlarmClip", 0, &on);
  keys.clip = on == 1;
  int seconds = kDefaultClipSeconds;
  p.GetInt(section, "AlarmClipSeconds", kDefaultClipSeconds, &seconds);
  if (seconds < 1 || seconds > kMaxClipSeconds) {
    core::ReportToInterfaceF(core::ReportLevel::kError, kClipSecondsOutOfRange, n, seconds,
                             kMaxClipSeconds, kDefaultClipSeconds);
    seconds = kDefaultClipSeconds;
  }
  keys.clip_seconds = seconds;
}

// Read with its default and not written back, like the stall time-out.
acquisition::RtspTransport ReadRtspTransport(core::ProfileFile& p, const std::string& section,
                                             int n) {
  const std::string value = p.GetString(section, "RtspTransport", "auto", core::kNameMax);
  if (strcasecmp(value.c_str(), "tcp") == 0) return acquisition::RtspTransport::kTcp;
  if (strcasecmp(value.c_str(), "udp") == 0) return acquisition::RtspTransport::kUdp;
  if (strcasecmp(value.c_str(), "auto") != 0)
    core::ReportToInterfaceF(core::ReportLevel::kError, kBadRtspTransport, n, value.c_str());
  return acquisition::RtspTransport::kAuto;
}

// "AllowBasicAuth" of a camera's or video server's section, read with its
// default 0 and not written back: only 1 lets a Basic challenge have the
// password.
bool ReadAllowBasicAuth(core::ProfileFile& p, const std::string& section) {
  int allow = 0;
  p.GetInt(section, "AllowBasicAuth", 0, &allow);
  if (allow != 0 && allow != 1)
    core::ReportToInterfaceF(core::ReportLevel::kError, kBadAllowBasicAuth, section.c_str(), allow);
  return allow == 1;
}

// The stream's request URI and kind. An older "GetParam" line stands in
// for a missing "RequestUri" and is written back as "RequestUri" and
// "RequestHeader".
void ReadStreamRequest(core::ProfileFile& p, int n, CameraKeys& keys) {
  const std::string& section = keys.section;
  keys.uri = p.GetString(section, "RequestUri", "", core::kReferenceMax);
  core::RegisterSecret(UrlPassword(keys.uri));
  // Read with its default and not written back, like the stall time-out.
  std::string stream_type = p.GetString(section, "StreamType", "mjpeg", core::kNameMax);
  keys.kind = acquisition::IsRtspUri(keys.uri) ? acquisition::StreamKind::kRtsp
                                               : acquisition::StreamKind::kMjpeg;
  if (strcasecmp(stream_type.c_str(), "rtsp") == 0) {
    keys.kind = acquisition::StreamKind::kRtsp;
  } else if (strcasecmp(stream_type.c_str(), "mjpeg") != 0) {
    core::ReportToInterfaceF(core::ReportLevel::kError, kBadStreamType, n, stream_type.c_str());
  }
  std::string header = p.GetString(section, "RequestHeader", "", core::kReferenceMax);
  if (keys.uri.empty()) {
    std::string get_param = p.GetString(section, "GetParam", "GET", core::kReferenceMax);
    if (SplitGetParam(get_param, &keys.uri, &header)) {
      (void)p.WriteString(section, "RequestUri", keys.uri.c_str());
      (void)p.WriteString(section, "RequestHeader", header.c_str());
    }
  }
}

CameraKeys ReadCameraKeys(core::ProfileFile& p, int n, const std::string& section,
                          const std::string& ref) {
  CameraKeys keys;
  keys.section = section;
  keys.ref = ref;
  keys.address = ReadStringBack(p, section, "CamServerIPAddress", "127.0.0.1", core::kNameMax);
  keys.port = ReadIntBack(p, section, "CamPort", 80);
  keys.user = ReadStringBack(p, section, "Username", "", core::kNameMax);
  keys.password = ReadStringBack(p, section, "Password", "", core::kNameMax);
  core::RegisterSecret(keys.password);
  keys.model = ReadIntBack(p, section, "CameraModel", 0);
  keys.family = core::GetIniString(Section("Cam%dData", keys.model), "CameraFamily", "",
                                   kCamerasFile, core::kFamilyMax);
  keys.permanent = ReadIntBack(p, section, "MJPEGPermanentRecording", 0);
  p.GetInt(section, "CameraIDInServer", 0, &keys.id_in_server);
  p.GetInt(section, "IoBoxIDInServer", 0, &keys.iobox_id);
  keys.extended_log = ReadIntBack(p, section, "ExtendedLogfile", 0);
  keys.stall_timeout = ReadStallTimeout(p, section, n);
  keys.transport = ReadRtspTransport(p, section, n);
  ReadAlarmClip(p, section, n, keys);
  keys.allow_basic = ReadAllowBasicAuth(p, section);
  return keys;
}

// The identity stands whether or not the stream can start: jobs and the
// status port know the camera by it.
void SetIdentity(core::CameraIdentity& base, const CameraKeys& keys, int n) {
  base.address = keys.address.substr(0, core::kAddressMax);
  base.port = keys.port;
  base.user_name = keys.user;
  base.password = keys.password;
  base.allow_basic_auth = keys.allow_basic;
  base.reference = keys.ref;
  base.number = n;
  base.family = keys.family;
  base.model = keys.model;
  for (int& index : base.indexes) index = n;
  base.id_in_server = keys.id_in_server;
}

// Reports what keeps the camera from streaming: a reference that cannot
// name its directory, a port that is none. True when there is nothing.
bool StreamKeysAreSafe(const CameraKeys& keys, int n) {
  if (keys.model < 0) core::ReportToInterfaceF(core::ReportLevel::kInfo, kBadModel, n, keys.model);
  bool safe = true;
  if (!ReferenceIsSafe(keys.ref)) {
    core::ReportToInterfaceF(core::ReportLevel::kError, kBadReference, n, keys.ref.c_str());
    safe = false;
  }
  if (keys.port < 1 || keys.port > 65535) {
    core::ReportToInterfaceF(core::ReportLevel::kError, kBadPort, n, keys.port);
    safe = false;
  }
  return safe;
}

void SetUpStream(acquisition::Camera& camera, const CameraKeys& keys, int n, bool safe,
                 const std::string& camera_dir, LoadedConfiguration& loaded) {
  camera.SetExtendedLog(keys.extended_log != 0);
  camera.SetStreamKind(keys.kind);
  camera.SetStreamFilePath(platform::JoinPath(
      camera_dir, keys.ref + (keys.kind == acquisition::StreamKind::kRtsp ? kRtspStreamFileSuffix
                                                                          : kStreamFileSuffix)));
  camera.SetCameraNumber(n);
  camera.SetStallTimeout(keys.stall_timeout);
  camera.SetRtspTransport(keys.transport);
  camera.SetAlarmClip(keys.clip, keys.clip_seconds);
  if (!safe || camera.InitStream(keys.address, keys.port, acquisition::kStreamName, n) != 0) {
    core::ReportToInterfaceF(core::ReportLevel::kError, kStreamInitFailed, n);
    camera.StreamRefused(safe ? kNotStreamedInit : kNotStreamedKeys);
    return;
  }
  camera.SetPermanent(keys.permanent);
  camera.SetRequestUri(keys.uri);
  camera.SetConfigured(1);
  // The stream directory exists before the thread looks for its file.
  CreateUnderLock(camera_dir);
  loaded.streams.push_back(n);
}

// Each record's own Init loads its templates, so identity first, then Init.
void LoadCommandRecords(camera_http::CommandRecords& commands, const CameraKeys& keys, int n) {
  auto identify = [&](camera_http::CommandRecord& record) {
    record.id_in_server = keys.id_in_server;
    record.family = keys.family;
    record.model = keys.model;
    record.log_camera_number = n;
    // A camera that asks for authentication gets the stream's credentials
    // on its commands too.
    record.user_name = keys.user;
    record.password = keys.password;
    record.allow_basic_auth = keys.allow_basic;
  };
  commands.io[n].iobox_id_in_server = keys.iobox_id;
  identify(commands.io[n]);
  commands.io[n].Init(keys.address, keys.port, "", n);
  identify(commands.recording[n]);
  commands.recording[n].Init(keys.address, keys.port, "", n);
  identify(commands.ptz[n]);
  commands.ptz[n].Init(keys.address, keys.port, "", n);
}

void ReadWatchdog(core::ProfileFile& p, const std::string& section, int n,
                  LoadedConfiguration& loaded) {
  int watchdog_active = ReadIntBack(p, section, "WatchDogActive", 1);
  int timeout = ReadIntBack(p, section, "Timeout", 5);
  int pause = ReadIntBack(p, section, "SleepAfterAlarm", 60);
  int alarm = ReadIntBack(p, section, "WatchdogAlarm", 9601);
  // Only exactly 1 starts a watchdog, whether or not the stream could start:
  // a camera without a stream is never seen alive and raises its alarm.
  if (watchdog_active == 1) loaded.watchdogs.push_back({n, timeout, pause, alarm});
}

void LoadCamera(core::ProfileFile& p, int n, const ConfigurationTables& tables,
                LoadedConfiguration& loaded) {
  const std::string section = Section("Scenario%i", n);
  const std::string ref = p.GetString(section, "CameraRef", "", core::kReferenceMax);
  if (ref.empty()) return;
  CameraKeys keys = ReadCameraKeys(p, n, section, ref);
  acquisition::Camera& camera = tables.cameras[n];
  SetIdentity(camera, keys, n);
  ReadStreamRequest(p, n, keys);
  const std::string camera_dir = platform::JoinPath(loaded.settings.file_path, ref);
  const bool safe = StreamKeysAreSafe(keys, n);
  SetUpStream(camera, keys, n, safe, camera_dir, loaded);
  LoadCommandRecords(tables.commands, keys, n);
  if (safe) CreateUnderLock(camera_dir);
  ReadWatchdog(p, section, n, loaded);
}

void LoadVideoServer(core::ProfileFile& p, int n, camera_http::VideoServerTable& servers,
                     LoadedConfiguration& loaded) {
  std::string section = Section("VideoServer%d", n);
  int id = 0;
  p.GetInt(section, "id", 0, &id);
  if (id <= 0) return;
  int port = 0, connected = 0;
  p.GetInt(section, "IPPort", 0, &port);
  p.GetInt(section, "NbCameraConnected", 0, &connected);
  int start_input = ReadIntIfMissing(p, section, "StartAlarmInput", 1, -1);
  int default_alarm = ReadIntIfMissing(p, section, "DefaultInputAlrNbr", 9650, -1);
  std::string address = p.GetString(section, "IPAddress", "", core::kAddressMax);
  std::string model = p.GetString(section, "ServerModel", "", 127);
  // Only for a server that asks for them; read, never written back, so the
  // sections of servers without authentication stay as they are.
  std::string user = p.GetString(section, "Username", "", core::kNameMax);
  std::string password = p.GetString(section, "Password", "", core::kNameMax);
  core::RegisterSecret(password);
  if (connected <= 0) return;
  camera_http::VideoServer& server = servers[static_cast<std::size_t>(n)];
  server.Init(address, port, "", n);
  server.user_name = user;
  server.password = password;
  server.allow_basic_auth = ReadAllowBasicAuth(p, section);
  server.log_server_number = n;
  server.default_alarm_number = default_alarm;
  if (start_input != 0) loaded.alarm_inputs.push_back(n);
  (void)model;  // read, as the alarm server's tools expect, but not used
}

// "MaxDecoders", read and not written back: 0 when missing or bad (one
// decoder per core), after a line for a bad one.
int ReadMaxDecoders(core::ProfileFile& p) {
  int v = kMissing;
  p.GetInt("Config", "MaxDecoders", kMissing, &v);
  if (v == kMissing) return 0;
  if (v >= 1 && v <= kMaxDecodersLimit) return v;
  const int cores = acquisition::DecoderBudget::DefaultLimit();
  core::ConsoleLogF(core::ConsoleLevel::kError, kBadMaxDecoders, v, kMaxDecodersLimit, cores);
  core::ReportToInterfaceF(core::ReportLevel::kError, kBadMaxDecoders, v, kMaxDecodersLimit, cores);
  return 0;
}

// "JobSettleTime", read and not written back: the default when missing or
// bad, after a line for a bad one.
int ReadJobSettleTime(core::ProfileFile& p) {
  int v = kMissing;
  p.GetInt("Config", "JobSettleTime", kMissing, &v);
  if (v == kMissing) return kDefaultJobSettleTime;
  if (v >= 1 && v <= kMaxJobSettleTime) return v;
  core::ConsoleLogF(core::ConsoleLevel::kError, kBadJobSettleTime, v, kMaxJobSettleTime,
                    kDefaultJobSettleTime);
  core::ReportToInterfaceF(core::ReportLevel::kError, kBadJobSettleTime, v, kMaxJobSettleTime,
                           kDefaultJobSettleTime);
  return kDefaultJobSettleTime;
}

}  // namespace

bool SplitGetParam(const std::string& get_param, std::string* uri, std::string* header) {
  std::size_t method_start = get_param.find_first_not_of(' ');
  if (method_start == std::string::npos) return false;
  std::size_t method_end = get_param.find(' ', method_start);
  if (method_end == std::string::npos) return false;  // the method alone
  std::size_t word_start = get_param.find_first_not_of(' ', method_end);
  if (word_start == std::string::npos) return false;
  std::size_t word_end = get_param.find(' ', word_start);
  std::string word = get_param.substr(
      word_start, word_end == std::string::npos ? std::string::npos : word_end - word_start);
  if (word_end != std::string::npos && word_end + 1 < get_param.size()) {
    *uri = word;
    *header = get_param.substr(word_end + 1);
  } else if (std::size_t marker = word.find("\\r\\n"); marker != std::string::npos) {
    *uri = word.substr(0, marker);
    *header = word.substr(marker + 4);
  } else {
    *uri = word;
    header->clear();
  }
  if (uri->size() > core::kReferenceMax) uri->resize(core::kReferenceMax);
  if (header->size() > core::kReferenceMax) header->resize(core::kReferenceMax);
  return true;
}

LoadedConfiguration LoadConfiguration(const std::string& profile_file_name,
                                      const ConfigurationTables& tables) {
  LoadedConfiguration loaded;
  core::Settings& config = loaded.settings;
  core::ProfileFile p(profile_file_name.c_str());
  if (!p.Open()) return loaded;

  config.number_of_ip_cams = ReadIntBack(p, "Config", "NumberOfIPCams", 1);
  config.number_of_streaming_servers = ReadIntBack(p, "Config", "NumberOfStreamingServers", 0);
  config.debugging = ReadIntBack(p, "Config", "Debugging", 1999);
  config.debugging_multithreading = ReadIntBack(p, "Config", "DebuggingMultiThreading", 0);
  std::string log_dir =
      platform::RemoveDrive(p.GetString("Config", "LogDirectory", "\\qxt\\log", kPathMax));
  (void)p.WriteString("Config", "LogDirectory", log_dir.c_str());
  config.log_directory = platform::NativePath(log_dir);
  config.max_jobs_running = ReadIntBack(p, "Config", "MaxJobsRunnig", 50);
  config.move_job_to_done_or_error_path =
      ReadIntIfMissing(p, "Config", "MoveJobToDoneOrErrorPath", 1, kMissing);
  config.watch_timeout = ReadIntIfMissing(p, "Config", "WatchTimeout", 4, kMissing);
  auto path_key = [&](const char* key, const char* def) {
    return platform::NativePath(platform::RemoveDrive(ReadPathIfEmpty(p, key, def)));
  };
  config.watch_path = path_key("WatchPath", "\\qxt\\multimedia");
  config.done_path = path_key("DonePath", "\\qxt\\multimedia\\done");
  config.file_path = path_key("FilePath", "\\qxt\\multimedia\\file");
  config.error_path = path_key("ErrorPath", "\\qxt\\multimedia\\error");
  config.file_mask = ReadPathIfEmpty(p, "FileMask", "*.job");
  // Keys for those who want them, so never written back: a fresh file does
  // not grow a port nobody asked for.
  config.status_port = 0;
  p.GetInt("Config", "StatusPort", 0, &config.status_port);
  if (config.status_port < 0 || config.status_port > kMaxPort) {
    core::ConsoleLogF(core::ConsoleLevel::kError, kBadStatusPort, config.status_port);
    core::ReportToInterfaceF(core::ReportLevel::kError, kBadStatusPort, config.status_port);
    config.status_port = 0;
  }
  config.status_bind_address = p.GetString("Config", "StatusBindAddress", "", kBindAddressMax);
  config.status_allowed_clients =
      p.GetString("Config", "StatusAllowedClients", "", kAllowedClientsMax);
  config.status_tls_certificate = p.GetString("Config", "StatusTlsCertificate", "", kPathMax);
  config.status_tls_key = p.GetString("Config", "StatusTlsKey", "", kPathMax);
  config.status_user = p.GetString("Config", "StatusUser", "", kLoginTextMax);
  config.status_password_hash = p.GetString("Config", "StatusPasswordHash", "", kLoginTextMax);
  config.max_decoders = ReadMaxDecoders(p);
  config.job_settle_time = ReadJobSettleTime(p);

  for (const std::string* dir :
       {&config.watch_path, &config.done_path, &config.error_path, &config.file_path})
    MakeOneLevel(*dir);

  for (int n = 1; n < core::kCameraSlots; ++n) LoadCamera(p, n, tables, loaded);
  for (int n = 1; n < core::kVideoServerSlots; ++n)
    LoadVideoServer(p, n, tables.video_servers, loaded);

  config.streaming_server_paths.clear();
  for (int k = 1; k <= config.number_of_streaming_servers && k <= core::kMaxStreamingServers; ++k) {
    std::string section = Section("StreamingServer%d", k);
    std::string path = p.GetString(section, "WatchPath", kUndefinedPath, kPathMax);
    if (path.empty()) continue;
    // Written back into the section it was read from, where the next start
    // finds it again.
    (void)p.WriteString(section, "WatchPath", path.c_str());
    std::string native = platform::NativePath(platform::RemoveDrive(path));
    config.streaming_server_paths.push_back(native);
    CreateUnderLock(native);
  }
  config.number_of_streaming_servers = static_cast<int>(config.streaming_server_paths.size());
  p.Close();
  return loaded;
}

void StartConfiguredThreads(const LoadedConfiguration& loaded, const ConfigurationTables& tables,
                            alarms::AlarmServer& alarms, platform::Clock& clock) {
  for (int n : loaded.streams) tables.cameras[n].StartStreamThreads();
  for (const WatchdogStart& w : loaded.watchdogs)
    tables.cameras[w.camera].StartWatchdog(alarms, 1, w.timeout, w.pause, w.alarm);
  for (int n : loaded.alarm_inputs)
    camera_http::StartAlarmInputThread(tables.video_servers[static_cast<std::size_t>(n)], alarms,
                                       clock);
}

}  // namespace app
