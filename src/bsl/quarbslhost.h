// Host side of the on-device bootstrap loader: framed loader commands, the
// erase / write / vector transfers, and reaching the loader: by opening the
// comm port it was given, or on a port another protocol hands it open.
#pragma once

#include <array>
#include <cstdint>

#include "bsl/bslframe.h"
#include "bsl/loader_result.h"
#include "image/firmware_image.h"
#include "serial/comm_port.h"
#include "serial/quarserial.h"

class QuarLog;

// Progress call-out installed by the application. phase is 1 while an erase
// or write runs and 2 once at its end; letter is 'X' (erase) or 'W' (write).
// Returning false stops the transfer with LoaderFailure::kStopped.
using TransferProgressFn = bool (*)(void* context, unsigned total, unsigned done, unsigned phase,
                                    char letter);

class QuarBSLHost {
public:
    static constexpr unsigned kProtocolBufferSize = 544;  // frameBuffer, chunkBuffer
    static constexpr unsigned kMaxHexValues = 128;
    static constexpr unsigned kMaxTextPayload = 512;
    static constexpr unsigned kMinReplySize = 21;  // a reply buffer holds 20 bytes and NUL
    static constexpr unsigned kChunkChars = 512;   // one 'W' frame: 256 bytes as hex text
    // One main-flash erase segment; the erase's progress counts them.
    static constexpr unsigned kEraseSegmentSize = 512;
    static constexpr unsigned kProtectedStart = 0xFA00;
    static constexpr unsigned kProtectedEnd = 0xFFFF;  // inclusive
    static constexpr const char* kStartToken = "KRAW";

    // port: the one BSLConnect and BSLCheck open; it must outlive the host.
    QuarBSLHost(QuarLog* log, CommPort& port);
    ~QuarBSLHost();
    QuarBSLHost(const QuarBSLHost&) = delete;
    QuarBSLHost& operator=(const QuarBSLHost&) = delete;

    // Framed loader commands. Hex-field form: count values, each "%04X" (or
    // "%05X" with wideAddress). Text form: the payload copied unchanged; it
    // may be null only for 'g'. reply must hold at least kMinReplySize bytes.
    // Result: reply length when accepted, kRefused, kMissingArgument,
    // kOutOfRange (a frame that would not fit too), kNoAnswer (not attached
    // or nothing heard), or the port's failure.
    LoaderResult BSLCommand(char letter, const uint32_t* values, unsigned count, char awaited, char* reply,
                            uint32_t* elapsedMs, bool wideAddress);
    LoaderResult BSLCommand(char letter, const char* payload, unsigned length, char awaited, char* reply,
                            uint32_t* elapsedMs);

    // The transfers: the last accepted reply's length, 0 for an empty range
    // or vectors the loader never acknowledged, or a failure.
    LoaderResult BSLSendAddress(int address, bool wideAddress);
    LoaderResult BSLSendFirmware(bool wideAddress);
    LoaderResult BSLSendVectors();
    LoaderResult BSLEraseINFO(uint32_t first, unsigned count, uint32_t step, bool wideAddress);
    LoaderResult BSLEraseFlash(uint32_t first, uint32_t end, bool wideAddress);

    // Reaching the loader. BSLConnect gives the loader's version (1 when it
    // never told it), BSLCheck kActive or kWaiting for a loader it found.
    LoaderResult BSLConnect(const char* portName, int loaderBaud, bool progress, unsigned retryCount);
    LoaderResult BSLDisconnect();
    // Talks on a port another protocol holds open (its read-ahead too)
    // until BSLHandBack, which leaves it open at the rate it came at and
    // goes back to the host's own port.
    LoaderResult BSLHandOff(CommPort& port, bool progress, unsigned retryCount);
    LoaderResult BSLHandBack();
    LoaderResult BSLInvocation(int loaderBaud);
    LoaderResult BSLAttach();
    LoaderResult BSLCheck(const char* portName, int loaderBaud);

    // The image this host programs.
    int BSLLoadTIFile(const char* path) { return image.BSLLoadTIFile(path); }
    int BSLWriteTIFile(const char* path) { return image.BSLWriteTIFile(path); }
    FirmwareImage& Image() { return image; }
    const FirmwareImage& Image() const { return image; }

    void SetTransferProgress(TransferProgressFn fn, void* context) {
        progressFn = fn;
        progressContext = context;
    }

    // The port the host talks on now: its own, or the one handed to it.
    CommPort& Line() { return *line; }

    int ConstructorError() const { return constructorError; }
    int32_t LoaderVersion() const { return loaderVersion; }
    bool Attached() const { return attached; }
    bool ReportProgress() const { return reportProgress; }
    uint32_t Retries() const { return retries; }
    // Milliseconds spent in the pauses the protocol prescribes (retry waits,
    // settle times) since construction; lets a caller tell the host's own
    // time from deliberate waiting.
    uint64_t PausedMs() const { return pausedMs; }
    // Erase commands since construction that the loader did not plainly
    // refuse: accepted, or left unanswered (the segment may be erased). An
    // erase that fails with this count unchanged erased nothing.
    uint64_t ErasesNotRefused() const { return erasesNotRefused; }

private:
    LoaderResult SendFrame(char awaited, char* reply, uint32_t* elapsedMs, bool textForm, unsigned frameLen,
                           uint32_t tick);
    LoaderResult SendSegment(uint32_t address, bool wideAddress);
    LoaderResult FlushChunk(uint32_t address, unsigned n, bool wideAddress);
    bool Progress(unsigned total, unsigned done, unsigned phase, char letter);
    LoaderResult ReadReply(char* reply, unsigned capacity);
    LoaderResult WriteText(const char* text, int n);
    void Pause(unsigned ms);
    LoaderResult Exchange(const char* text, unsigned pauseMs, char* reply, unsigned capacity,
                          bool flushFirst);

    // How an attach reads the loader: the pauses after the carriage return
    // and after 'P', whether the port is flushed before the carriage
    // return, what the prompt must show, and where the '#' may stand.
    struct AttachForm {
        enum class Prompt { DollarFirst, ActiveMark };
        unsigned promptPauseMs;
        unsigned connectPauseMs;
        bool flushBeforePrompt;
        Prompt prompt;
        bool hashAnywhere;
    };
    // The loader just started by the start command: '$' first, '#' anywhere.
    static constexpr AttachForm kAttachStartedLoader{100, 100, false, AttachForm::Prompt::DollarFirst, true};
    // A loader found waiting: "?\r" means it is already connected; '#' first.
    static constexpr AttachForm kAttachWaitingLoader{200, 175, true, AttachForm::Prompt::ActiveMark, false};
    LoaderResult AttachLoop(const AttachForm& form, unsigned* tries);
    LoaderResult AttachOutcome(const char* step, LoaderResult result, unsigned tries);

    FirmwareImage image;
    uint64_t erasesNotRefused = 0;
    int constructorError;
    int32_t loaderVersion;
    QuarLog* hostLog;
    bool attached;
    bool reportProgress;
    uint32_t retries;
    CommPort& own;
    CommPort* line;
    bool handedOff = false;  // line came open from another protocol
    uint32_t lentRate = 0;   // the rate it came at
    std::array<char, kProtocolBufferSize> frameBuffer{};
    std::array<char, kProtocolBufferSize> chunkBuffer{};
    TransferProgressFn progressFn;
    void* progressContext;
    uint64_t pausedMs;
};
