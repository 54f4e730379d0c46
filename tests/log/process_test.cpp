// The log as a whole process sees it: the default logger, the flush at exit and the fatal end.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/test_support.hpp"

namespace {

using tarnix::testing::BuiltBinary;

const char* const kTime =
    R"re("time":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(Z|[+-]\d{2}:\d{2})")re";

TEST(LogProcess, DefaultLoggerWritesJsonToStdoutAndFlushesAtExit) {
    auto r = tarnix::testing::Run({BuiltBinary("log_probe").string(), "default"});
    EXPECT_EQ(r.exitStatus, 0);
    // The writer thread would wait up to 100 ms: the line is there only if exit flushed it.
    EXPECT_TRUE(std::regex_match(
        r.out,
        std::regex(std::string(R"(\{"level":"info","msg":"hello 42","service":"pelmar-server",)") +
                   kTime + "\\}\n")))
        << r.out;
    EXPECT_EQ(r.err, "exit handlers ran\n");
}

TEST(LogProcess, FatalEndsWithStatusOneAfterWritingItsLine) {
    struct Case {
        const char* mode;
        const char* message;
    };
    const Case cases[] = {{"fatalf", "cannot go on: reason"}, {"fatal", "cannot go on 1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        auto r = tarnix::testing::Run({BuiltBinary("log_probe").string(), c.mode});
        EXPECT_EQ(r.exitStatus, 1);
        const std::string line =
            std::string(R"re(\{"level":"(\w+)","msg":"([^"]*)","service":"probe",)re") + kTime +
            "\\}\n";
        EXPECT_TRUE(std::regex_match(r.out, std::regex(line + line))) << r.out;
        EXPECT_NE(r.out.find(R"("level":"info","msg":"before")"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(std::string(R"("level":"fatal","msg":")") + c.message + "\""),
                  std::string::npos)
            << r.out;
        // Ended at once: the process's exit handlers did not run.
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
