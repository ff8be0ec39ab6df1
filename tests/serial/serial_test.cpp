#include "serial/quarserial.h"

#include "diag/quarlog.h"
#include "pty_pair.h"
#include "serial/clock.h"
#include "virtual_clock.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace {

class SerialOnPty : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        char tmpl[] = "/tmp/quarserial-log-XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        logPath = tmpl;
        log = new QuarLog(logPath.c_str(), LogLevel::Traffic, true);
    }
    void TearDown() override {
        delete log;
        std::remove(logPath.c_str());
    }
    std::string LogText() const {
        std::ifstream in(logPath, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Logged(const std::string& source, const std::string& text) const {
        return LogText().find(" - " + source + ": " + text + "\r\n") != std::string::npos;
    }
    std::string Read(QuarSerial& port, unsigned capacity, SerialResult* rc = nullptr) {
        std::string buf(capacity, '\0');
        unsigned n = 0;
        const SerialResult r = port.QSRead(buf.data(), capacity, &n);
        if (rc) *rc = r;
        buf.resize(n);
        return buf;
    }

    PtyPair pty;
    std::string logPath;
    QuarLog* log = nullptr;
};

TEST_F(SerialOnPty, OpenSetsRawLineAtRequestedRate) {
    QuarSerial port(log);
    ASSERT_EQ(port.QSOpen(pty.name.c_str(), 0), SerialResult::Done());
    EXPECT_EQ(port.Baud(), 9600u);
    EXPECT_STREQ(port.PortName(), pty.name.c_str());
    EXPECT_TRUE(Logged(pty.name, "QSOpen successfully opened and configured comm port at 9600 baud"));

    struct termios tio {};
    ASSERT_EQ(tcgetattr(port.Handle(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 1);

    // Bytes pass untouched both ways: no CR/LF translation, no echo.
    int written = 0;
    EXPECT_EQ(port.QSWrite("a\r\nb\x11", 5, &written).Count(), 5);
    EXPECT_EQ(written, 5);
    EXPECT_EQ(pty.Receive(), std::string("a\r\nb\x11"));
    EXPECT_TRUE(Logged(pty.name, "QSWrite wrote 5 bytes"));
    pty.Send("x\ry\n");
    EXPECT_EQ(Read(port, 16), "x\ry\n");
    EXPECT_TRUE(Logged(pty.name, "QSRead read 4 btyes"));
}

TEST_F(SerialOnPty, RatesAndNames) {
    struct Case {
        std::string name;
        int rate;
        SerialResult result;
        unsigned baud;
    } cases[] = {
        {pty.name, 115200, SerialResult::Done(), 115200},
        {pty.path, 460800, SerialResult::Done(), 460800},      // absolute paths open as they are
        {pty.name, 12345, SerialFailure::kOutOfRange, 12345},  // no such standard rate: refused
        {pty.name, -9600, SerialFailure::kOutOfRange, 0},
    };
    for (const Case& c : cases) {
        QuarSerial port(log);
        EXPECT_EQ(port.QSOpen(c.name.c_str(), c.rate), c.result) << c.name << " " << c.rate;
        if (!c.result.Failed()) {
            EXPECT_EQ(port.Baud(), c.baud);
        }
        port.QSClose();
    }
    QuarSerial port(log);
    std::string tooLong(QuarSerial::kPortNameSize, 'x');
    EXPECT_EQ(port.QSOpen(tooLong.c_str(), 9600), SerialFailure::kOutOfRange);
    EXPECT_FALSE(port.IsOpen());
    EXPECT_STREQ(port.PortName(), "");
    EXPECT_EQ(port.QSOpen(nullptr, 9600), SerialFailure::kMissingArgument);
}

TEST_F(SerialOnPty, UnknownPortFailsWithNoSuchPort) {
    QuarSerial port(log);
    EXPECT_EQ(port.QSOpen("ttyQUARNONE7", 9600), SerialFailure::kNoSuchPort);
    EXPECT_EQ(port.Handle(), QuarSerial::kInvalidHandle);
    EXPECT_STREQ(port.PortName(), "ttyQUARNONE7");
    EXPECT_TRUE(
        Logged("ttyQUARNONE7", "QSOpen failed to open comm port (error 2: No such file or directory)"));
    EXPECT_NE(LogText().find("QSOpen failed"), std::string::npos);

    // The failed state: the port calls fail, a close resets it quietly.
    char buf[8];
    unsigned n = 0;
    int written = 0;
    EXPECT_EQ(port.QSWrite("x", 1, &written), SerialFailure::kPortClosed);
    EXPECT_EQ(port.QSRead(buf, sizeof buf, &n), SerialFailure::kPortClosed);
    EXPECT_EQ(port.QSClose(), SerialResult::Value(0));
    EXPECT_EQ(port.Handle(), QuarSerial::kNoHandle);
}

// Only terminals are ports: a regular file, a pipe or a character device
// that is no terminal is refused, and nothing reaches it afterwards either.
TEST_F(SerialOnPty, WhatIsNotATerminalIsRefusedAndNeverWritten) {
    char tmpl[] = "/tmp/qsXXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    const std::string file = tmpl;
    const std::string content = "calibration=\"1.0\"\r\n";
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    const std::string fifo = file + "p";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    for (const std::string& name : {file, fifo, std::string("/dev/null")}) {
        QuarSerial port(log);
        EXPECT_EQ(port.QSOpen(name.c_str(), 9600), SerialFailure::kNotSerial) << name;
        EXPECT_FALSE(port.IsOpen()) << name;
        EXPECT_TRUE(Logged(name, "QSOpen refused \"" + name + "\": it is not a serial port")) << name;
        int written = 0;
        EXPECT_TRUE(port.QSWrite("`", 1, &written).Failed()) << name;
        EXPECT_EQ(written, 0);
    }
    std::ifstream in(file, std::ios::binary);
    std::stringstream now;
    now << in.rdbuf();
    EXPECT_EQ(now.str(), content);
    std::remove(file.c_str());
    std::remove(fifo.c_str());
}

// Every system error lands in one category; none passes through as a bare
// number, and an I/O error is never taken for a port held elsewhere.
TEST(SerialErrors, ErrnoValuesMapToCategories) {
    const struct {
        int err;
        int category;
    } cases[] = {
        {ENOENT, kQSErrNoSuchPort}, {ENODEV, kQSErrNoSuchPort},
        {ENXIO, kQSErrNoSuchPort},  {EBUSY, kQSErrBusy},
        {EWOULDBLOCK, kQSErrBusy},  {EACCES, kQSErrPermission},
        {EPERM, kQSErrPermission},  {EROFS, kQSErrPermission},
        {ENOTTY, kQSErrNotSerial},  {EIO, kQSErrIo},
        {EPIPE, kQSErrIo},          {ENOLINK, kQSErrIo},
        {EINVAL, kQSErrOther},      {ENOMEM, kQSErrOther},
        {EMFILE, kQSErrOther},      {0, kQSErrOther},
        {-4, kQSErrOther},          {100000, kQSErrOther},
    };
    for (const auto& c : cases) EXPECT_EQ(QSErrorFromErrno(c.err), c.category) << "errno " << c.err;
    const int categories[] = {kQSErrOther,      kQSErrNoSuchPort, kQSErrBusy,
                              kQSErrPermission, kQSErrNotSerial,  kQSErrIo};
    for (size_t i = 0; i < std::size(categories); ++i)
        for (size_t j = i + 1; j < std::size(categories); ++j)
            EXPECT_NE(categories[i], categories[j]) << "two categories share a number";
}

// A terminal that refuses with EIO (a pseudo-terminal whose far end never
// unlocked it, as an adapter that stopped answering does) is an I/O error.
TEST_F(SerialOnPty, OpenFailingWithIoErrorIsNotBusy) {
    SilentAdapter adapter;
    ASSERT_TRUE(adapter.ok());
    QuarSerial port(log);
    EXPECT_EQ(port.QSOpen(adapter.path.c_str(), 9600), SerialFailure::kIo);
    EXPECT_TRUE(Logged(adapter.path, "QSOpen failed to open comm port (error 1117: Input/output error)"));
}

TEST_F(SerialOnPty, PortHeldElsewhereIsBusy) {
    {
        PortHolder other(pty.path);
        ASSERT_TRUE(other.ok());
        QuarSerial port(log);
        EXPECT_EQ(port.QSOpen(pty.name.c_str(), 9600), SerialFailure::kBusy);
        EXPECT_TRUE(Logged(pty.name, "QSOpen failed to open comm port (error 5: Device or resource busy)"));
    }
    {
        // Another program that made the line exclusive, without a lock.
        ASSERT_EQ(ioctl(pty.slave, TIOCEXCL), 0);
        QuarSerial port(log);
        EXPECT_EQ(port.QSOpen(pty.name.c_str(), 9600), SerialFailure::kBusy);
        int exclusive = 0;
        ASSERT_EQ(ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 1);  // still theirs
        ASSERT_EQ(ioctl(pty.slave, TIOCNXCL), 0);
    }
    QuarSerial first(log), second(log);
    ASSERT_EQ(first.QSOpen(pty.name.c_str(), 9600), SerialResult::Done());
    EXPECT_EQ(second.QSOpen(pty.name.c_str(), 9600), SerialFailure::kBusy);
    first.QSClose();
    EXPECT_EQ(second.QSOpen(pty.name.c_str(), 9600), SerialResult::Done());
}

// Another process that held the port exclusive: once it is gone (killed,
// as a run of ours is by SIGKILL) its flag, which outlives it on a line
// whose far end stays up, no longer keeps the port from being used; while
// it lives, with our lock or without, the port stays its own.
TEST_F(SerialOnPty, ExclusiveFlagOfAProgramThatEndedIsCleared) {
    // Anyone else is kept out by the flag itself, holder or not.
    if (geteuid() != 0) GTEST_SKIP() << "only root opens a terminal another program made exclusive";
    const struct {
        const char* name;
        bool alive;
        bool locks;
        SerialResult opened;
    } cases[] = {
        {"holder killed", false, true, SerialResult::Done()},
        {"live holder with the lock", true, true, SerialFailure::kBusy},
        {"live holder without the lock", true, false, SerialFailure::kBusy},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PtyPair line;
        ASSERT_TRUE(line.ok());
        close(line.slave);  // only the holder has the port open
        line.slave = -1;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            const int fd = open(line.path.c_str(), O_RDWR | O_NOCTTY);
            if (fd < 0 || ioctl(fd, TIOCEXCL) != 0 || (c.locks && flock(fd, LOCK_EX | LOCK_NB) != 0))
                _exit(1);
            (void)!write(ready[1], "r", 1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char r = 0;
        ASSERT_EQ(read(ready[0], &r, 1), 1);
        close(ready[0]);
        if (!c.alive) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
        {
            // The flag is there, whether its holder lives or not.
            const int probe = open(line.path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            int exclusive = 0;
            ASSERT_EQ(ioctl(probe, TIOCGEXCL, &exclusive), 0);
            close(probe);
            ASSERT_EQ(exclusive, 1);
        }
        const size_t logged = LogText().size();  // pseudo-terminal names come round again
        QuarSerial port(log);
        EXPECT_EQ(port.QSOpen(line.name.c_str(), 9600), c.opened);
        EXPECT_EQ(LogText().find(" - " + line.name +
                                     ": QSOpen cleared the exclusive flag a program that ended had "
                                     "left on the port\r\n",
                                 logged) != std::string::npos,
                  !c.alive);
        if (!c.opened.Failed()) {
            line.Send("hi");
            EXPECT_EQ(Read(port, 8), "hi");
        }
        if (c.alive) {
            kill(holder, SIGKILL);
            waitpid(holder, nullptr, 0);
        }
    }
}

TEST_F(SerialOnPty, ReopenAndDoubleClose) {
    QuarSerial port(log);
    ASSERT_EQ(port.QSOpen(pty.name.c_str(), 9600), SerialResult::Done());
    int oldHandle = port.Handle();
    ASSERT_EQ(port.QSOpen(pty.name.c_str(), 19200), SerialResult::Done());
    EXPECT_TRUE(Logged("QuarSerial", "QSOpen found port \"" + std::to_string(oldHandle) + "\" already open"));
    EXPECT_TRUE(Logged(pty.name, "QSClose closed comm port"));
    EXPECT_EQ(port.Baud(), 19200u);
    pty.Send("hi");
    EXPECT_EQ(Read(port, 8), "hi");

    EXPECT_EQ(port.QSClose(), SerialResult::Done());
    std::string after = LogText();
    EXPECT_EQ(port.QSClose(), SerialResult::Value(0));
    EXPECT_EQ(LogText(), after);  // nothing logged
    EXPECT_EQ(port.HeldBytes(), 0u);
}

TEST_F(SerialOnPty, ClosedPortCallsFail) {
    QuarSerial port(log);
    char buf[8];
    int written = 0;
    EXPECT_EQ(port.QSWrite("x", 1, &written), SerialFailure::kPortClosed);
    EXPECT_TRUE(Logged("QuarSerial", "QSWrite tried to write to a closed port"));
    EXPECT_EQ(port.QSWait(10, '\r'), SerialFailure::kPortClosed);
    EXPECT_TRUE(Logged("QuarSerial", "QSWait tried to operate on a closed port"));
    unsigned n = 1;
    EXPECT_EQ(port.QSRead(buf, sizeof buf, &n), SerialFailure::kPortClosed);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(Logged("QuarSerial", "QSRead tried to read from a closed port"));
    EXPECT_EQ(port.QSFlush(1), SerialResult::Value(0));
}

TEST_F(SerialOnPty, WaitOverSplitArrivalLeavesAnswerForRead) {
    QuarSerial port(log);
    ASSERT_EQ(port.QSOpen(pty.name.c_str(), 9600), SerialResult::Done());
    std::thread far([this] {
        pty.Send("O");
        usleep(250 * 1000);
        pty.Send("K\r");
    });
    const SerialResult rc = port.QSWait(3000, '\r');
    far.join();
    EXPECT_EQ(rc, SerialResult::Value('\r'));
    EXPECT_TRUE(port.AnswerReady());
    EXPECT_NE(LogText().find(pty.name + ": QSWait found '\\r' in "), std::string::npos);

    // Bytes arriving now stay on the port: the ready answer is read alone.
    pty.Send("NEXT");
    usleep(50 * 1000);
    EXPECT_EQ(Read(port, 64), "OK\r");
    EXPECT_FALSE(port.AnswerReady());
    EXPECT_TRUE(Logged(pty.name, "QSRead read 3 bytes from gReadBuffer"));
    EXPECT_EQ(Read(port, 64), "NEXT");
}

// A line break arrives as a NUL byte: it is data like any other, in a found
// answer, in what a time-out left behind, and across a loan of the port.
TEST_F(SerialOnPty, NulBytesInAnswersAreData) {
    QuarSerial port(log);
    ASSERT_EQ(port.QSOpen(pty.name.c_str(), 9600), SerialResult::Done());
    const std::string answer("\0OK\0\r", 5);
    pty.Send(answer);
    ASSERT_EQ(port.QSWait(2000, '\r').Count(), '\r');
    EXPECT_EQ(port.HeldBytes(), 5u);
    EXPECT_EQ(Read(port, 64), answer);
    EXPECT_TRUE(Logged(pty.name, "QSRead read 5 bytes from gReadBuffer"));

    const std::string partial("A\0B", 3);
    pty.Send(partial);
    EXPECT_EQ(port.QSWait(300, '\r'), SerialResult::Value(0));
    EXPECT_EQ(Read(port, 64), partial);

    // A NUL can itself be what the caller waits for.
    pty.Send(std::string("xy\0z", 4));
    EXPECT_EQ(port.QSWait(2000, '\0'), SerialResult::Value(0));
    EXPECT_TRUE(port.AnswerReady());
    EXPECT_EQ(Read(port, 2), "xy");  // cut: the port is not read
}

// The time-outs run on the installed clock: the waits for the port are the
// clock's, so a long time-out on a silent line ends as soon as the clock
// says so, after the whole time-out and not much more.
TEST_F(SerialOnPty, WaitTimesOutAndKeepsWhatArrived) {
    QuarSerial port(log);
    ASSERT_EQ(port.QSOpen(pty.name.c_str(), 9600), SerialResult::Done());
    testclock::VirtualClock clock;
    ScopedClock useClock(clock);
    // On the virtual clock the wait is over in no time: the bytes must be
    // on the port before it begins.
    auto sendAndLand = [&](const char* bytes) {
        pty.Send(bytes);
        struct pollfd p {
            port.Handle(), POLLIN, 0
        };
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
    };
    for (unsigned timeout : {300u, 3000u, 60000u}) {
        sendAndLand("AB");
        const uint32_t start = TickMs();
        EXPECT_EQ(port.QSWait(timeout, '\r'), SerialResult::Value(0));
        const uint32_t elapsed = TickMs() - start;
        EXPECT_GT(elapsed, timeout);
        EXPECT_LE(elapsed, timeout + 300u) << "one idle wait and one read at most beyond the time-out";
        EXPECT_NE(LogText().find(pty.name + ": QSWait read 2 bytes, but never found '\\r' in " +
                                 std::to_string(elapsed) + " ms"),
                  std::string::npos);
        EXPECT_EQ(Read(port, 64), "AB");
    }
    EXPECT_EQ(clock.PausedMs(), 0u);  // waiting for an answer is no prescribed pause
    sendAndLand("AB");
    EXPECT_EQ(port.QSWait(300, '\r'), SerialResult::Value(0));

    // The next read hands over the partial text, then reads the port once.
    pty.Send("C");
    usleep(50 * 1000);
    EXPECT_EQ(Read(port, 64), "ABC");
}

TEST_F(SerialOnPty, ReadIntoSmallBufferCutsAndSkipsThePort) {
    QuarSerial port(log);
    ASSERT_EQ(port.QSOpen(pty.name.c_str(), 9600), SerialResult::Done());
    pty.Send("HELLO\r");
    ASSERT_EQ(port.QSWait(2000, '\r').Count(), '\r');
    pty.Send("Z");
    usleep(50 * 1000);
    EXPECT_EQ(Read(port, 3), "HEL");
    EXPECT_FALSE(port.AnswerReady());
    EXPECT_EQ(Read(port, 64), "Z");  // the rest of the answer was dropped
}

TEST_F(SerialOnPty, WaitWithFullBufferStopsReadingAndTimesOut) {
    QuarSerial port(log);
    ASSERT_EQ(port.QSOpen(pty.name.c_str(), 9600), SerialResult::Done());
    std::string flood(3000, 'q');
    std::thread far([&] { pty.Send(flood); });
    EXPECT_EQ(port.QSWait(500, '\r'), SerialResult::Value(0));
    far.join();
    EXPECT_EQ(port.HeldBytes(), QuarSerial::kReadBufferSize - 1);
    SerialResult rc = SerialResult::Done();
    std::string got = Read(port, 4096, &rc);
    EXPECT_EQ(rc, SerialResult::Value(3000));
    EXPECT_EQ(got, flood);
}

TEST_F(SerialOnPty, FlushDropsQueuedAndBufferedText) {
    QuarSerial port(log);
    ASSERT_EQ(port.QSOpen(pty.name.c_str(), 9600), SerialResult::Done());
    pty.Send("junk\r");
    ASSERT_EQ(port.QSWait(2000, '\r').Count(), '\r');
    pty.Send("more junk");
    usleep(100 * 1000);
    EXPECT_EQ(port.QSFlush(1), SerialResult::Value(0));
    EXPECT_EQ(port.HeldBytes(), 0u);
    EXPECT_EQ(Read(port, 64), "");
}

TEST_F(SerialOnPty, HangUpAtTheFarEndFailsInsteadOfWaiting) {
    QuarSerial port(log);
    ASSERT_EQ(port.QSOpen(pty.name.c_str(), 9600), SerialResult::Done());
    close(pty.master);
    pty.master = -1;
    EXPECT_EQ(port.QSWait(60000, '\r'), SerialFailure::kPortClosed);
    int written = 0;
    EXPECT_EQ(port.QSWrite("x", 1, &written), SerialFailure::kPortClosed);
    EXPECT_NE(LogText().find("QSWait ReadFile failed (error"), std::string::npos);
    EXPECT_NE(LogText().find("QSWrite WriteFile failed (error"), std::string::npos);
}

TEST_F(SerialOnPty, HostBaud) {
    QuarSerial never(log);
    EXPECT_EQ(never.QSHostBaud(19200), SerialFailure::kNeverOpened);

    QuarSerial port(log);
    ASSERT_EQ(port.QSOpen(pty.name.c_str(), 9600), SerialResult::Done());
    EXPECT_EQ(port.QSHostBaud(9600), SerialResult::Value(0));
    EXPECT_EQ(port.QSHostBaud(115200), SerialResult::Done());
    EXPECT_EQ(port.Baud(), 115200u);
    struct termios tio {};
    ASSERT_EQ(tcgetattr(port.Handle(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(tio.c_cc[VTIME], 1);                              // only the rate changed
    EXPECT_EQ(port.QSHostBaud(0), SerialFailure::kOutOfRange);  // 0 would hang the line up
    EXPECT_EQ(port.Baud(), 115200u);
    EXPECT_NE(LogText().find("QSHostBaud failed to apply new baud rate \"0\" (error 11)"), std::string::npos);

    port.QSClose();
    EXPECT_TRUE(port.QSHostBaud(9600).Failed());  // the name stays, the port is gone
}

// A port changes hands by moving: the descriptor stays open exactly once,
// with its exclusive hold, its read-ahead (NUL bytes included), name and
// rate, and it is closed when its last owner goes.
TEST_F(SerialOnPty, MovedPortKeepsOneDescriptor) {
    QuarSerial opener(log);
    ASSERT_EQ(opener.QSOpen(pty.name.c_str(), 19200), SerialResult::Done());
    const std::string heldBytes("A\0B", 3);
    pty.Send(heldBytes);
    EXPECT_EQ(opener.QSWait(300, '\r'), SerialResult::Value(0));
    const int fd = opener.Handle();

    SerialPort kept;
    {
        SerialPort first(std::move(opener.Port()));
        EXPECT_FALSE(opener.IsOpen());
        SerialPort second;
        second = std::move(first);
        kept = std::move(second);
        // What a moved-from port holds is the point here.
        EXPECT_FALSE(first.IsOpen());  // NOLINT(bugprone-use-after-move)
        EXPECT_EQ(first.Held(), 0u);
    }  // the moved-from ones go without closing anything
    EXPECT_EQ(kept.Descriptor(), fd);
    EXPECT_GE(fcntl(fd, F_GETFD), 0);
    EXPECT_EQ(std::string(kept.ReadAhead(), kept.Held()), heldBytes);
    EXPECT_STREQ(kept.Name(), pty.name.c_str());
    EXPECT_EQ(kept.Rate(), 19200u);
    QuarSerial other(log);
    EXPECT_EQ(other.QSOpen(pty.name.c_str(), 9600), SerialFailure::kBusy);
    opener.QSClose();  // the object it came from has nothing left to close
    EXPECT_GE(fcntl(fd, F_GETFD), 0);

    // Moving onto a port that holds another descriptor closes that one.
    PtyPair second;
    ASSERT_TRUE(second.ok());
    QuarSerial secondOpener(log);
    ASSERT_EQ(secondOpener.QSOpen(second.name.c_str(), 9600), SerialResult::Done());
    const int secondFd = secondOpener.Handle();
    secondOpener.Port() = std::move(kept);
    EXPECT_EQ(secondOpener.Handle(), fd);
    errno = 0;
    EXPECT_EQ(fcntl(secondFd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    QuarSerial onSecond(log);
    EXPECT_EQ(onSecond.QSOpen(second.name.c_str(), 9600), SerialResult::Done());  // its lock went with it

    secondOpener.Port() = SerialPort();
    errno = 0;
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(other.QSOpen(pty.name.c_str(), 9600), SerialResult::Done());
}

}  // namespace
