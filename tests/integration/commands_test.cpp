// Camera commands of an alarm job through the whole gateway: the requests the
// simulated cameras receive, when they receive them, the command states in
// the alarm's table (read back with another dbf program, python3-dbf), the
// job's counts and where its file ends. Garbage, silent cameras and locked or
// broken tables are the unit tests' (camera_http, alarm, platform).
#include <gtest/gtest.h>

#include <filesystem>

#include "support/jobs_world.h"

namespace {

using jobs_world::IniValue;
using jobs_world::JobsWorld;
using sim_test::RecordedRequest;
using testing_support::Child;
using testing_support::ReadFile;
using testing_support::WaitFor;

// Camera model 1 is a "sony" camera, model 2 a "sonyrsm" video server.
constexpr const char* kModels =
    "[Cam1Data]\nCameraFamily=sony\n"
    "GetIOParam=GET /command/io.cgi?pin=<pinnumber>&state=<status> HTTP/1.0\\r\\nAuthorization: "
    "Basic dTpw\\r\\n\\r\\n\n"
    "GetPresetParam=GET /command/preset.cgi?PresetCall=<presetindex> HTTP/1.0\\r\\n\\r\\n\n"
    "[Cam2Data]\nCameraFamily=sonyrsm\n"
    "GetIOParam=GET /rsm/io?box=<servercameraid>&pin=<pinnumber>&state=<status> "
    "HTTP/1.0\\r\\n\\r\\n\n"
    "GetRecStartParam=GET /rsm/rec/start?cam=<servercameraid> HTTP/1.0\\r\\n\\r\\n\n"
    "GetRecStopParam=GET /rsm/rec/stop?cam=<servercameraid>&handle=<handleid> "
    "HTTP/1.0\\r\\n\\r\\n\n"
    "[sonyrsm]\nGetRecResponseRegExp=<handle>([0-9]+)</handle>\nGetRecHandleIDSubst=\\1\n";

// create PATH N: an alarm table of N command records, all STATUS 0.
// dump PATH: "STATUS TO1 TIME TI1" per record.
constexpr const char* kScript = R"PY(
import sys, dbf
def create(path, n):
    t = dbf.Table(path, "NAME C(10); STATUS N(3,0); TIME C(6); TO1 N(3,0); TI1 C(6)", dbf_type="db3")
    t.open(dbf.READ_WRITE)
    for i in range(int(n)):
        t.append(("cmd%d" % i, 0, "", 0, ""))
    t.close()
def dump(path):
    t = dbf.Table(path)
    t.open(dbf.READ_ONLY)
    for r in t:
        print("%d %d %s %s" % (r.status, r.to1, r.time.strip() or "-", r.ti1.strip() or "-"))
    t.close()
{"create": create, "dump": dump}[sys.argv[1]](*sys.argv[2:])
)PY";

// Runs python3 with `args` in `dir`; exit code and output.
std::pair<int, std::string> Python(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/python3");
  Child child(args, dir, {}, dir + "/python.out");
  int code = child.WaitExit(60) ? child.exit_code() : -1;
  return {code, ReadFile(dir + "/python.out")};
}

// The command requests (streams left out) camera `id` received.
std::vector<RecordedRequest> Commands(const sim_test::SimProcess& sim, int id) {
  std::vector<RecordedRequest> commands;
  for (const RecordedRequest& r : sim.Requests("camera", id))
    if (r.action != "stream") commands.push_back(r);
  return commands;
}

// Seconds from the request for `from` to the one for `to` (whose bytes
// start with "GET <target> "), -1 when one is missing.
double Seconds(const std::vector<RecordedRequest>& requests, const std::string& from,
               const std::string& to) {
  long long at[2] = {-1, -1};
  for (const RecordedRequest& r : requests)
    for (int k : {0, 1})
      if (r.bytes.rfind("GET " + (k ? to : from) + " ", 0) == 0) at[k] = r.time_us;
  return at[0] < 0 || at[1] < 0 ? -1 : static_cast<double>(at[1] - at[0]) / 1e6;
}

std::string Command(int camera, int command, int entry, const std::string& keys) {
  return "[Camera" + std::to_string(camera) + "Command" + std::to_string(command) +
         "]\nDBEntry=" + std::to_string(entry) + "\n" + keys;
}

TEST(Commands, PulsesPresetAndTimedRecordingReachTheCamerasAndTheTable) {
  const std::string in_server = "CameraIDInServer=7\nIoBoxIDInServer=3\n";
  JobsWorld world({"--camera", "id=1,fps=1", "--camera", "id=2,fps=1", "--route",
                   "camera=all,path=*,status=200", "--route",
                   "camera=2,path=/rsm/rec/start,body=<handle>{n}</handle>,counter=77"},
                  {{1, "Cam1", 1, false, "CameraModel=1\n" + in_server},
                   {2, "Cam2", 2, false, "CameraModel=2\n" + in_server}},
                  "", kModels);
  ASSERT_TRUE(world.Started());
  const std::string root = world.Root();
  if (Python(root, {"-c", "import dbf"}).first != 0)
    GTEST_SKIP() << "python3 with the dbf module (python3-dbf) is not available";
  testing_support::WriteFile(root + "/tables.py", kScript);
  const std::string table = world.Data("log/C1.dbf");
  auto [created, create_out] = Python(root, {"tables.py", "create", table, "6"});
  ASSERT_EQ(created, 0) << create_out;
  world.Drop(
      "c1.job",
      "[Alarm]\nAlarmRef=C1\nNumberOfCams=2\n[Camera1]\nCameraScenario=1\nType=2\nNbrOfCommands=3\n"
      "[Camera2]\nCameraScenario=2\nType=2\nNbrOfCommands=2\n" +
          Command(1, 1, 0, "TypeCommand=io\nPinNumber=2\nIOStatus=PS2\n") +
          Command(1, 2, 1, "TypeCommand=PTZ\nPTZCommandType=preset\nPresetPositionIndex=5\n") +
          Command(1, 3, 2, "TypeCommand=ptz\nPTZCommandType=zoom\n") +
          Command(2, 1, 3, "TypeCommand=IO\nPinNumber=4\nIOStatus=PR1\n") +
          Command(2, 2, 4, "TypeCommand=rec\nDuration=3\n"));
  ASSERT_TRUE(world.WaitFinished("c1.job", 120)) << world.Output();
  EXPECT_NE(world.Finished("c1.job", "error"), "") << "the zoom failed";

  // The zoom never connects; the pulses and the recording last their time.
  std::vector<RecordedRequest> sony = Commands(world.sim(), 1), rsm = Commands(world.sim(), 2);
  EXPECT_EQ(std::pair(sony.size(), rsm.size()), std::pair(3ul, 4ul));
  EXPECT_EQ(Seconds(sony, "/command/preset.cgi?PresetCall=5", "/command/preset.cgi?PresetCall=5"),
            0);
  const struct {
    std::vector<RecordedRequest>* requests;
    const char *from, *to;
    double least, most;
  } gaps[] = {
      {&sony, "/command/io.cgi?pin=2&state=on", "/command/io.cgi?pin=2&state=off", 2, 5},
      {&rsm, "/rsm/io?box=3&pin=4&state=0", "/rsm/io?box=3&pin=4&state=1", 1, 4},
      {&rsm, "/rsm/rec/start?cam=7", "/rsm/rec/stop?cam=7&handle=77", 3, 6},
  };
  for (const auto& g : gaps) {
    const double seconds = Seconds(*g.requests, g.from, g.to);
    EXPECT_TRUE(seconds >= g.least && seconds < g.most) << g.to << ": " << seconds;
  }

  // STATUS of every record, TO1 the same, and both times one time.
  auto [dumped, dump] = Python(root, {"tables.py", "dump", table});
  ASSERT_EQ(dumped, 0) << dump;
  std::string records;
  int n = 0;
  for (const char* status : {"8", "8", "3", "8", "8"})
    records += std::string(status) + " " + status + " ([0-2][0-9][0-5][0-9][0-5][0-9]) \\" +
               std::to_string(++n) + "\n";
  EXPECT_TRUE(std::regex_match(dump, std::regex(records + "0 0 - -\n"))) << dump;
  std::string log = world.Data("log/C1_multimedia.log");
  // Successes and errors of each camera.
  EXPECT_EQ(IniValue(log, "Camera1", "CommandSuccess") + IniValue(log, "Camera1", "CommandError") +
                IniValue(log, "Camera2", "CommandSuccess") +
                IniValue(log, "Camera2", "CommandError"),
            "2120");
  std::string output = world.Output();
  for (const char* line :
       {"Job 0: HTTPCommand thread (2) started (Recording) (camera 2 - alarm reference C1)",
        "Job 0: HTTPCommand thread (2) started (PTZ) (camera 1 - alarm reference C1)",
        "Job 0: (camera 1) command (3) failed", "Job 0: (camera 2) command (2) succeed",
        "The PTZ command 'zoom' is not supported yet"})
    EXPECT_NE(output.find(line), std::string::npos) << line;
}

// Passwords of a camera, a video server and an RTSP address, carried by a
// failing command's template (as "pwd=", in a URL, %-encoded, in an
// Authorization header) and by the alarm input's request, reach no LOG
// file, daily log, console or monitoring client; the camera's reply and a
// job file's name show as one escaped line.
TEST(Commands, NoPasswordAndNoRawDeviceTextInAnyLog) {
  const int nobody = testing_support::FreeLoopbackPort();
  const std::string models =
      "[Cam1Data]\nCameraFamily=sony\n"
      "GetIOParam=GET http://admin:Pw-9secret@cam/io.cgi?pin=<pinnumber>&pwd=Pw-9secret"
      "&k=Pw%2D9secret HTTP/1.0\\r\\nAuthorization: Basic YWRtaW46UHctOXNlY3JldA==\\r\\n"
      "X-Key: Pw-9secret\\r\\n\\r\\n\n"
      "[sonyrsm]\nGetAlarmInput=GET /alarm.cgi?password=Vs-7secret HTTP/1.0\\r\\n\\r\\n\n";
  const std::string more =
      "[Scenario2]\nCameraRef=Cam2\nRequestUri=rtsp://admin:Rt-5secret@127.0.0.1:" +
      std::to_string(nobody) +
      "/stream\nMJPEGPermanentRecording=1\nWatchDogActive=0\n"
      "[VideoServer1]\nid=1\nIPAddress=127.0.0.1\nIPPort=" + std::to_string(nobody) +
      "\nNbCameraConnected=1\nUsername=admin\nPassword=Vs-7secret\n";
  JobsWorld world({"--camera", "id=1,fps=1", "--route",
                   "camera=1,path=*,status=500,body=bad\\r\\nFORGED\\x1b[2J\\x22q\\x22"},
                  {{1, "Cam1", 1, false, "CameraModel=1\nUsername=admin\nPassword=Pw-9secret\n"}},
                  more, models);
  ASSERT_TRUE(world.Started());
  const std::string monitor_out = world.Root() + "/monitor.out";
  Child monitor({(std::filesystem::path(OCELAM_BIN).parent_path() / "tools/monitor/ocelam-monitor")
                     .string(),
                 "--no-stdin", "--wait", "60", "--port", std::to_string(world.MonitorPort())},
                world.Root(), {}, monitor_out);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(monitor_out).find("FirstInstall") != std::string::npos; }));
  world.Drop("c2.job", "[Alarm]\nAlarmRef=C2\nNumberOfCams=1\n[Camera1]\nCameraScenario=1\nType=2\n"
                       "NbrOfCommands=1\n" +
                           Command(1, 1, 0, "TypeCommand=io\nPinNumber=2\nIOStatus=S\n"));
  world.Drop("bad\x1b[2J\"q\nFORGED.job", "[Alarm]\nNumberOfCams=0\n");
  ASSERT_TRUE(world.WaitFinished("c2.job", 120)) << world.Output();
  const std::string refused = "FORGED.job has no AlarmRef";
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(monitor_out).find(refused) != std::string::npos &&
           world.Output().find("Camera 2: stream lost") != std::string::npos &&
           world.DeviceLogs().find("alarm.cgi") != std::string::npos;
  }, 120)) << world.Output();
  monitor.Signal(SIGTERM);
  monitor.WaitExit(10);

  const std::string logs = world.DeviceLogs(), console = world.Console(),
                    daily = world.InterfaceLog(), clients = ReadFile(monitor_out);
  for (const std::string* text : {&logs, &console, &daily, &clients})
    for (const char* secret : {"Pw-9secret", "Pw%2D9secret", "YWRtaW46", "Vs-7secret", "Rt-5secret"})
      EXPECT_EQ(text->find(secret), std::string::npos) << secret << " in:\n" << *text;
  for (const char* masked : {"http://admin:***@cam/io.cgi?pin=2&pwd=***&k=*** HTTP/1.0\r\n"
                             "Authorization: ***\r\nX-Key: ***\r\n",
                             "alarm.cgi?password=*** HTTP",
                             "Data cause received from the server/camera: 'bad\\r\\nFORGED\\x1B[2J\"q\"'"})
    EXPECT_NE(logs.find(masked), std::string::npos) << masked << " not in:\n" << logs;
  EXPECT_NE(clients.find("bad\\x1B[2J&quot;q\\nFORGED.job has no AlarmRef"), std::string::npos)
      << clients;
  for (const std::string* text : {&logs, &console, &daily, &clients}) {
    EXPECT_EQ(text->find("\nFORGED"), std::string::npos) << *text;
    EXPECT_EQ(text->find("\x1b[2J"), std::string::npos) << *text;
  }
}

}  // namespace
