// The logging core on its own: how handlers become sinks, and the registry's lookups.
#include <gtest/gtest.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <chrono>
#include <vector>
#include <zorva/lumbrell/core.hpp>

namespace {

using lumbrell::LoggerFactory;
using lumbrell::LoggerRegistry;
using lumbrell::spdlog_internal::MaxSinkLevel;
using spdlog::level::level_enum;

// Output comparisons use "%v" so only the message is written; this pattern puts the level name
// first, for tests that only inspect sinks.
const std::string kPattern = "%l %v";

// Each process gets its own directory under the system temp directory, so concurrent runs do not
// share files. The directory is created on every call and never removed here.
std::filesystem::path temp_path(const std::string& name) {
    auto dir = std::filesystem::temp_directory_path() / ("lumbrell_core_test." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir / name;
}

// A missing or not-yet-flushed file reads as an empty string, because nothing is inserted from a
// stream that failed to open. The polling loops below rely on this.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// True when the sink's dynamic type is Sink or derives from it. A null sink_ptr gives false.
template <class Sink>
bool holds(const spdlog::sink_ptr& sink) {
    return dynamic_cast<Sink*>(sink.get()) != nullptr;
}

// Which spdlog sink class each handler becomes is the factory's own choice; what the
// Python side relies on, the levels and whether a sink counts as a console, is checked.
TEST(LoggerFactory, StdoutHandlerKeepsItsLevelRange) {
    // Each stdout handler is wrapped in MaxSinkLevel: its level is the minimum passed and
    // max_level the maximum. Both the coloured and the plain handler count as console sinks.
    LoggerFactory f;
    f.add_stdout_handler(false, kPattern, spdlog::level::debug, spdlog::level::warn);
    f.add_stdout_handler(true, kPattern, spdlog::level::trace, spdlog::level::info);
    ASSERT_EQ(f.sinks().size(), 2u);
    auto* plain = dynamic_cast<MaxSinkLevel*>(f.sinks()[0].get());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->level(), spdlog::level::debug);
    EXPECT_EQ(plain->max_level(), spdlog::level::warn);
    auto* colour = dynamic_cast<MaxSinkLevel*>(f.sinks()[1].get());
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(colour->max_level(), spdlog::level::info);
    for (const auto& sink : f.sinks()) EXPECT_TRUE(lumbrell::is_console_sink(*sink));
}

TEST(LoggerFactory, ConsoleHandlerSplitsItsLevelsInTwo) {
    LoggerFactory f;
    // With info as the third argument and debug as the fourth, the stdout sink covers debug
    // through info. The stderr sink starts one level above the split point, at warn.
    f.add_console_handler(false, kPattern, spdlog::level::info, spdlog::level::debug);
    ASSERT_EQ(f.sinks().size(), 2u);
    auto* out = dynamic_cast<MaxSinkLevel*>(f.sinks()[0].get());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->level(), spdlog::level::debug);
    EXPECT_EQ(out->max_level(), spdlog::level::info);
    EXPECT_EQ(f.sinks()[1]->level(), spdlog::level::warn);
    for (const auto& sink : f.sinks()) EXPECT_TRUE(lumbrell::is_console_sink(*sink));
}

// The stderr sink starts at the higher of the level after the split point and the minimum. Trace
// and err give err. With off as the split point, stderr stays at off rather than going past it.
TEST(LoggerFactory, ConsoleHandlerNeverGoesBelowMinLevelOnStderr) {
    LoggerFactory f;
    f.add_console_handler(true, kPattern, spdlog::level::trace, spdlog::level::err);
    EXPECT_EQ(f.sinks()[1]->level(), spdlog::level::err);
    LoggerFactory g;
    g.add_console_handler(false, kPattern, spdlog::level::off, spdlog::level::trace);
    EXPECT_EQ(g.sinks()[1]->level(), spdlog::level::off);
}

// Records at or below the maximum are forwarded to the inner sink and the rest are dropped. With
// info as the maximum, debug and info are written and warn is not. Each message is its level's
// name, so the output shows which records got through.
TEST(LoggerFactory, MaxSinkLevelDropsRecordsAboveItsMaximum) {
    std::ostringstream out;
    auto inner = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    inner->set_pattern("%v");
    MaxSinkLevel sink(inner, spdlog::level::info);
    for (auto lvl : {spdlog::level::debug, spdlog::level::info, spdlog::level::warn}) {
        sink.log(spdlog::details::log_msg("n", lvl, spdlog::level::to_string_view(lvl)));
    }
    EXPECT_EQ(out.str(), "debug\ninfo\n");
}

// The stdout handler is wrapped yet still counts as a console sink. An ostream sink inside
// MaxSinkLevel does not, so the check looks at the wrapped sink rather than at the wrapper's type.
TEST(LoggerFactory, ConsoleSinksAreRecognisedThroughWrappers) {
    LoggerFactory f;
    f.add_stdout_handler(true, kPattern, 0, 2);
    f.add_stderr_handler(false, kPattern, 3);
    f.add_basic_console_handler(true, kPattern, 0);
    f.add_file_handler(temp_path("console.log").string(), kPattern, 0, true);
    std::vector<bool> console;
    for (const auto& s : f.sinks()) console.push_back(lumbrell::is_console_sink(*s));
    EXPECT_EQ(console, (std::vector<bool>{true, true, true, false}));
    std::ostringstream out;
    MaxSinkLevel wrapped_stream(std::make_shared<spdlog::sinks::ostream_sink_mt>(out), spdlog::level::off);
    EXPECT_FALSE(lumbrell::is_console_sink(wrapped_stream));
}

// Three factories write the same path in turn: two append, then one overwrites, so only the last
// run's "kept" remains. Debug is dropped at the info level. An appending handler then adds
// "again". spdlog::get finds the rebuilt logger, so a build under a used name replaces the
// registered one.
TEST(LoggerFactory, FileHandlerAppendsOrOverwrites) {
    const auto path = temp_path("file.log");
    std::filesystem::remove(path);
    for (bool overwrite : {false, false, true}) {
        LoggerFactory f;
        f.add_file_handler(path.string(), "%v", spdlog::level::info, overwrite);
        auto logger = f.build("file-handler", false);
        logger->debug("dropped");
        logger->info("kept");
        logger->flush();
    }
    EXPECT_EQ(read_file(path), "kept\n");
    LoggerFactory f;
    f.add_file_handler(path.string(), "%v", 0, false);
    f.build("file-handler", false)->info("again");
    spdlog::get("file-handler")->flush();
    EXPECT_EQ(read_file(path), "kept\nagain\n");
}

// Each "record number N" line is about 16 bytes, so twenty of them pass the 64-byte limit several
// times. Backups are numbered before the extension, and only two are kept, so rotating.3.log never
// appears.
TEST(LoggerFactory, RotatingFileHandlerRotatesIntoNumberedFiles) {
    const auto path = temp_path("rotating.log");
    LoggerFactory f;
    f.add_rotating_file_handler(path.string(), 64, 2, "%v", spdlog::level::trace);
    ASSERT_EQ(f.sinks().size(), 1u);
    EXPECT_FALSE(lumbrell::is_console_sink(*f.sinks()[0]));
    auto logger = f.build("rotating", false);
    for (int i = 0; i < 20; ++i) logger->info("record number {}", i);
    logger->flush();
    EXPECT_TRUE(std::filesystem::exists(temp_path("rotating.1.log")));
    EXPECT_TRUE(std::filesystem::exists(temp_path("rotating.2.log")));
    EXPECT_FALSE(std::filesystem::exists(temp_path("rotating.3.log")));
}

// Levels outside 0 to 6, a zero maximum size, and a file that cannot be opened are all refused.
// Each refusal throws before a sink is added, as the empty sink list at the end shows.
TEST(LoggerFactory, RefusesBadInput) {
    LoggerFactory f;
    EXPECT_THROW(f.set_level(7), std::invalid_argument);
    EXPECT_THROW(f.set_level(-1), std::invalid_argument);
    EXPECT_THROW(f.add_stdout_handler(false, kPattern, 0, 42), std::invalid_argument);
    EXPECT_THROW(f.add_console_handler(false, kPattern, 2, 9), std::invalid_argument);
    EXPECT_THROW(f.add_rotating_file_handler(temp_path("r0.log").string(), 0, 1, kPattern, 0), std::invalid_argument);
    EXPECT_THROW(f.add_file_handler("/dev/null/y.log", kPattern, 0, false), std::ios_base::failure);
    // Opened as far as the NUL, the name would have been another file's.
    const std::string cut = temp_path("cut").string();
    EXPECT_THROW(f.add_file_handler(cut + std::string("\0.log", 5), kPattern, 0, false), std::invalid_argument);
    EXPECT_THROW(f.add_rotating_file_handler(cut + std::string("\0.log", 5), 10, 1, kPattern, 0), std::invalid_argument);
    // Neither call left the truncated name on disk, so the name is checked before any file is
    // opened.
    EXPECT_FALSE(std::filesystem::exists(cut));
    EXPECT_TRUE(f.sinks().empty());
}

// The six set_colors values go to trace, debug, info, warn, err and critical in turn. Each value
// in 0 to 255 becomes a 256-colour escape, ESC[38;5;Nm, around the level name.
TEST(LoggerFactory, SetColorsRecoloursLevelNamesOnColourSinks) {
    LoggerFactory f;
    f.add_basic_console_handler(true, "%^%l%$", 0);
    f.add_stdout_handler(false, kPattern, 0, 6);
    f.set_colors(-1, 300, 196, -1, 0, 255);  // out-of-range values keep the default
    auto* sink = dynamic_cast<spdlog::sinks::ansicolor_stdout_sink_mt*>(f.sinks()[0].get());
    ASSERT_NE(sink, nullptr);
    // Captured stdout is not a terminal, so colour is forced on; without it the sink may leave the
    // escape sequences out.
    sink->set_color_mode(spdlog::color_mode::always);
    const std::pair<level_enum, std::string> cases[] = {
        {spdlog::level::info, "\033[38;5;196minfo\033[m\n"},
        {spdlog::level::err, "\033[38;5;0merror\033[m\n"},
        {spdlog::level::critical, "\033[38;5;255mcritical\033[m\n"},
        {spdlog::level::debug, "\033[36mdebug\033[m\n"},  // spdlog's own colour for debug
    };
    for (const auto& [lvl, expected] : cases) {
        testing::internal::CaptureStdout();
        sink->log(spdlog::details::log_msg("n", lvl, "x"));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
    }
}

// The logger takes the factory's level and the very same sink objects in order, and it is
// registered under its name. A second build of that name replaces the first rather than failing.
TEST(LoggerFactory, BuildKeepsSinkOrderAndLevelAndRegistersByName) {
    LoggerFactory f;
    f.set_level(spdlog::level::warn);
    f.add_stderr_handler(false, kPattern, 0);
    f.add_basic_console_handler(false, kPattern, 0);
    auto logger = f.build("built-once", false);
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->name(), "built-once");
    EXPECT_EQ(logger->level(), spdlog::level::warn);
    EXPECT_EQ(logger->sinks(), f.sinks());
    EXPECT_EQ(spdlog::get("built-once"), logger);
    auto again = LoggerFactory().build("built-once", false);
    EXPECT_EQ(spdlog::get("built-once"), again);
}

// The registry's default is process-wide: the order of these cases matters, so they
// live in one test.
TEST(LoggerRegistry, DefaultBeforeAndAfterSetDefaultAndUnknownNames) {
    // Before any set_default, the empty name yields spdlog's own default logger, which has one
    // colour stdout sink.
    auto before = LoggerRegistry::get_logger("", true);
    ASSERT_NE(before, nullptr);
    EXPECT_EQ(before, spdlog::default_logger());
    ASSERT_EQ(before->sinks().size(), 1u);
    EXPECT_TRUE(holds<spdlog::sinks::ansicolor_stdout_sink_mt>(before->sinks()[0]));

    LoggerFactory f;
    f.set_level(spdlog::level::err);
    f.add_basic_console_handler(false, kPattern, 0);
    auto mine = f.build("mine", false);
    // Building with false as the second argument leaves the default unchanged; only set_default
    // replaces it.
    EXPECT_EQ(LoggerRegistry::get_logger("", true), before);
    LoggerRegistry::set_default(mine);
    EXPECT_EQ(LoggerRegistry::get_logger("", true), mine);
    EXPECT_EQ(LoggerRegistry::get_logger("mine", true), mine);

    // An unknown name gets a new logger that copies the current default's sinks and level. It is
    // registered, so the next lookup returns the same object.
    auto unknown = LoggerRegistry::get_logger("never-built", true);
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->name(), "never-built");
    EXPECT_EQ(unknown->sinks(), mine->sinks());
    EXPECT_EQ(unknown->level(), spdlog::level::err);
    EXPECT_EQ(LoggerRegistry::get_logger("never-built", true), unknown);
    EXPECT_EQ(spdlog::get("never-built"), unknown);

    // With false, a new logger is still returned but is not registered.
    auto unregistered = LoggerRegistry::get_logger("not-kept", false);
    ASSERT_NE(unregistered, nullptr);
    EXPECT_EQ(spdlog::get("not-kept"), nullptr);

    // Building with true both registers the logger and makes it the default.
    auto second = LoggerFactory().build("second", true);
    EXPECT_EQ(LoggerRegistry::get_logger("", true), second);
    // The previous default stays reachable by name.
    EXPECT_EQ(LoggerRegistry::get_logger("mine", true), mine);
}

// Eight threads ask at once for a name not yet registered. All must get the same object, so lookup
// and creation cannot race into two loggers.
TEST(LoggerRegistry, ThreadsAskingForOneUnknownNameShareOneLogger) {
    constexpr int kThreads = 8;
    std::vector<lumbrell::LoggerPtr> found(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&found, i] { found[i] = LoggerRegistry::get_logger("shared-by-threads", true); });
    }
    for (auto& t : threads) t.join();
    for (const auto& logger : found) EXPECT_EQ(logger, found[0]);
    EXPECT_EQ(spdlog::get("shared-by-threads"), found[0]);
}

// The flushing thread races with threads writing and with its interval changing (stopping
// and restarting it): every record still reaches its file whole, without a flush from the test.
TEST(FlushPolicy, PeriodicFlushRacesWithLoggingAndIntervalChanges) {
    using namespace std::chrono_literals;
    // Odd-numbered loggers use a rotating sink with a 1 GiB limit, which 2000 short records never
    // reach, so every record stays in one file. Even-numbered loggers use plain file sinks.
    lumbrell::FlushPolicy::set_interval(1ms);
    constexpr int kThreads = 4;
    constexpr int kRecords = 2000;
    std::vector<std::filesystem::path> paths;
    std::vector<lumbrell::LoggerPtr> loggers;
    for (int t = 0; t < kThreads; ++t) {
        paths.push_back(temp_path("periodic." + std::to_string(t) + ".log"));
        std::filesystem::remove(paths.back());
        LoggerFactory f;
        if (t % 2) {
            f.add_rotating_file_handler(paths[t].string(), 1 << 30, 1, "%v", spdlog::level::trace);
        } else {
            f.add_file_handler(paths[t].string(), "%v", spdlog::level::trace, false);
        }
        loggers.push_back(f.build("periodic-" + std::to_string(t), false));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([logger = loggers[t]] {
            for (int i = 0; i < kRecords; ++i) {
                logger->info("record {} {}", i, std::string(static_cast<std::size_t>(i % 100), 'x'));
            }
        });
    }
    // Every fifth setting is 0 ms, which stops the flushing thread; the next 1 ms setting restarts
    // it. The loop ends at 1 ms, so the thread must be running when checked below.
    threads.emplace_back([] {
        for (int i = 0; i < 50; ++i) {
            lumbrell::FlushPolicy::set_interval(i % 5 == 4 ? 0ms : 1ms);
            std::this_thread::sleep_for(1ms);
        }
        lumbrell::FlushPolicy::set_interval(1ms);
    });
    for (auto& t : threads) t.join();
    EXPECT_TRUE(lumbrell::FlushPolicy::flushing_thread_running());
    for (int t = 0; t < kThreads; ++t) {
        // The last record, number 1999, carries 1999 % 100 = 99 'x's. The file is complete once it
        // ends with that line.
        const std::string expected_last =
            "record " + std::to_string(kRecords - 1) + " " + std::string((kRecords - 1) % 100, 'x') + "\n";
        // Within the interval, by the thread alone.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // Polls every 5 ms for up to 30 s. Nothing here calls flush, so only the flushing thread
        // can put the text on disk.
        std::string text = read_file(paths[t]);
        while (!text.ends_with(expected_last) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            text = read_file(paths[t]);
        }
        std::istringstream lines(text);
        std::string line;
        int i = 0;
        // Each line must be the next record, whole and in order. ASSERT stops at the first torn or
        // missing line.
        while (std::getline(lines, line)) {
            ASSERT_EQ(line, "record " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i % 100), 'x'));
            ++i;
        }
        EXPECT_EQ(i, kRecords);
    }
    // The registry and the interval are process-wide, so these loggers are dropped and the
    // interval is set back to 1 s for the tests that follow.
    for (auto& logger : loggers) spdlog::drop(logger->name());
    lumbrell::FlushPolicy::set_interval(1s);
}

TEST(FlushPolicy, LiveLoggersReachTheirFilesWithinTheInterval) {
    using namespace std::chrono_literals;
    // The record must reach the file with no flush call. An empty read means the flushing thread
    // has not yet written it.
    lumbrell::FlushPolicy::set_interval(10ms);
    const auto path = temp_path("interval.log");
    std::filesystem::remove(path);
    LoggerFactory f;
    f.add_file_handler(path.string(), "%v", spdlog::level::trace, false);
    auto logger = f.build("interval", false);
    logger->info("soon on disk");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (read_file(path).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(read_file(path), "soon on disk\n");
    // A negative interval is refused with invalid_argument.
    EXPECT_THROW(lumbrell::FlushPolicy::set_interval(-1ms), std::invalid_argument);
    lumbrell::FlushPolicy::set_interval(1s);
}

}  // namespace
