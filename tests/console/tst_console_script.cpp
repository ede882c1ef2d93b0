// The console script: its reader and the dialogue engine, fed plain buffers.

#include "console/consolescript.h"
#include "console/scriptdialogue.h"
#include "fleet/transcript.h"
#include "platform/errors.h"
#include "platform/ticks.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace qrl;
using namespace std::chrono_literals;

namespace {

// On a parse error this logs the message and returns an empty script, so the calling test fails at
// its own check of the steps or of the bytes sent. Tests of the error text call parseConsoleScript
// directly.
ConsoleScript script(const QByteArray &text) {
  QString error;
  const std::optional<ConsoleScript> parsed = parseConsoleScript(text, error);
  if (!parsed)
    qWarning("%s", qPrintable(error));
  return parsed.value_or(ConsoleScript{});
}

// A dialogue with its output and the logger's state kept by the test.
struct Dialogue {
  // Member order matters here: the engine's callbacks read sent, facts and portFails through this,
  // so those come before engine, and the spy needs an engine to attach to, so it comes last.
  // Destruction runs the other way round, spy first.
  QByteArray sent;
  LoggerFacts facts{true, 1.9, true};
  bool portFails = false;
  ScriptDialogue engine;
  QSignalSpy finished{&engine, &ScriptDialogue::finished};

  // Both callbacks look at the members at the time of the call. A test can therefore change facts
  // or portFails after construction, as long as it does so before start().
  explicit Dialogue(const QByteArray &text)
      : engine(
            script(text),
            [this](const QByteArray &bytes) {
              // Stands for a port that rejects the write: nothing is added to sent, and the engine
              // has to turn the exception into a Failed result.
              if (portFails)
                throw UserError(QStringLiteral("The port is not open"));
              sent += bytes;
            },
            [this] { return facts; }) {}

  // Reads the first finished signal, whose arguments are the result and then the message. first()
  // needs a non-empty list, so a test must have seen the signal before it calls this or message().
  ScriptDialogue::Result result() const {
    return finished.first().at(0).value<ScriptDialogue::Result>();
  }
  QString message() const { return finished.first().at(1).toString(); }
};

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot of the same name, which then runs once per row. A new test must be a private slot to be
// run.
class TestConsoleScript : public QObject {
  Q_OBJECT
private slots:
  // Runs once before the first test, so every engine here is created with the tick length already
  // set. A wait of 0.05 s, as some scripts use, is ten such ticks.
  void initTestCase() { setTickLength(5ms); }
  void readsEveryStep();
  void expectTextAndWait_data();
  void expectTextAndWait();
  void refused_data();
  void refused();
  void expectMatchesTextSplitAnywhere();
  void eachMatchConsumesWhatItMatched();
  void textBeforeTheStartIsNotMatched();
  void missedExpectNamesTextWaitAndLine();
  void replyIsTheWholeLineOfTheFinalExpect();
  void replyKeepsWhatEarlierMatchesTookOfItsLine();
  void replyLineThatNeverEndsIsKeptAsItCame();
  void requireSteps_data();
  void requireSteps();
  void waitHoldsTheNextSend();
  void failedSendEndsTheDialogue();
  void endedFromOutsideNamesTheLine_data();
  void endedFromOutsideNamesTheLine();
  void eachStepIsAnnouncedOnce();
  void transcriptNamesAreSafeAndUnique();
  void transcriptNameFromTheSerialNumber_data();
  void transcriptNameFromTheSerialNumber();
};

void TestConsoleScript::readsEveryStep() {
  // The text mixes CRLF endings, a comment, a blank line, indentation and trailing blanks. Doubled
  // backslashes reach the parser as script escapes, while single ones are real bytes that C++ has
  // already put in the buffer.
  const ConsoleScript parsed = script("# status of a logger\r\n"
                                      "\r\n"
                                      "require-version 1.8\r\n"
                                      "  require-mode menu\r\n"
                                      "send \"  \\x01\\xa5\\x04 \\\"q\\\" \\\\\"\r\n"
                                      "send STATUS\\r\\n\t\r\n"
                                      "expect Running\r\n"
                                      "wait 0.25\r\n");
  QCOMPARE(parsed.steps.size(), 6);
  QCOMPARE(parsed.steps[0].kind, ScriptStep::Kind::RequireVersion);
  QCOMPARE(parsed.steps[0].version, 1.8);
  QCOMPARE(parsed.steps[0].line, 3);
  QCOMPARE(parsed.steps[1].kind, ScriptStep::Kind::RequireMode);
  QCOMPARE(parsed.steps[1].running, false);
  // Quotes keep the two leading blanks, and the escapes inside them become single bytes.
  QCOMPARE(parsed.steps[2].text, QByteArray("  \x01\xa5\x04 \"q\" \\"));
  // The raw tab after the text is dropped but the escaped CR and LF stay, so blanks have to be
  // trimmed before escapes are decoded. The other order would strip the line ending the logger
  // needs.
  QCOMPARE(parsed.steps[3].text, QByteArray("STATUS\r\n"));
  QCOMPARE(parsed.steps[4].kind, ScriptStep::Kind::Expect);
  QCOMPARE(parsed.steps[4].line, 7);
  QCOMPARE(parsed.steps[5].kind, ScriptStep::Kind::Wait);
  QCOMPARE(parsed.steps[5].duration, 250ms);
  // An index into steps, not a line number: the last expect is the fifth step, even though a wait
  // follows it.
  QCOMPARE(parsed.finalExpect, 4);
}

void TestConsoleScript::expectTextAndWait_data() {
  QTest::addColumn<QByteArray>("line");
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<int>("ms");
  // An expect without a number of its own waits 10 s.
  QTest::newRow("default wait") << QByteArray("expect Running") << QByteArray("Running") << 10000;
  QTest::newRow("wait given") << QByteArray("expect Running 2.5") << QByteArray("Running") << 2500;
  QTest::newRow("words") << QByteArray("expect serial number") << QByteArray("serial number")
                         << 10000;
  // Blanks inside an unquoted text are kept as typed, here two of them, while the tab before the
  // last word only separates the wait.
  QTest::newRow("words and wait") << QByteArray("expect serial  number\t3")
                                  << QByteArray("serial  number") << 3000;
  // A trailing number counts as the wait only if some text is left in front of it. Taking 107 as
  // the wait here would leave nothing to expect.
  QTest::newRow("a number alone is the text")
      << QByteArray("expect 107") << QByteArray("107") << 10000;
  // Quotes take the number into the text. Unquoted, the same words would mean the text Build with
  // a wait of 107 s.
  QTest::newRow("quoted number") << QByteArray("expect \"Build 107\"") << QByteArray("Build 107")
                                 << 10000;
  QTest::newRow("quoted and wait")
      << QByteArray("expect \"Build 107\" 1") << QByteArray("Build 107") << 1000;
  // The escaped blank survives at the end of the line, where a typed one would be trimmed. Prompts
  // that end in a blank need this.
  QTest::newRow("escapes") << QByteArray("expect Select [0]:\\x20") << QByteArray("Select [0]: ")
                           << 10000;
  // Only a plain decimal is the wait: what a logger prints for a dead sensor is text.
  QTest::newRow("nan is text") << QByteArray("expect pump state nan")
                               << QByteArray("pump state nan") << 10000;
  QTest::newRow("inf is text") << QByteArray("expect level -inf") << QByteArray("level -inf")
                               << 10000;
  QTest::newRow("exponent is text")
      << QByteArray("expect reading 1e3") << QByteArray("reading 1e3") << 10000;
  QTest::newRow("point and sign") << QByteArray("expect Running +.5") << QByteArray("Running")
                                  << 500;
}

void TestConsoleScript::expectTextAndWait() {
  QFETCH(QByteArray, line);
  QFETCH(QByteArray, text);
  QFETCH(int, ms);
  const ConsoleScript parsed = script(line);
  // The size is checked before steps[0] is read, so a line that failed to parse ends the test here
  // instead of indexing an empty list.
  QCOMPARE(parsed.steps.size(), 1);
  QCOMPARE(parsed.steps[0].text, text);
  QCOMPARE(parsed.steps[0].duration, std::chrono::milliseconds(ms));
}

void TestConsoleScript::refused_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QString>("error");
  // The first line is valid, so the error has to name the line that failed and not the start of
  // the script.
  QTest::newRow("unknown step")
      << QByteArray("send STATUS\\r\nsned x\n")
      << "line 2: unknown step \"sned\": send, expect, wait, require-version or require-mode";
  QTest::newRow("steps are lower case")
      << QByteArray("SEND x")
      << "line 1: unknown step \"SEND\": send, expect, wait, require-version or require-mode";
  QTest::newRow("bad escape")
      << QByteArray("# c\n\nsend A\\q\n")
      << "line 3: bad escape \"\\q\": use \\r, \\n, \\t, \\\\, \\\" or \\xHH";
  // The hex form needs exactly two digits. With one digit left, the message quotes the escape as
  // far as it goes.
  QTest::newRow("short hex escape")
      << QByteArray("expect x\\x4")
      << "line 1: bad escape \"\\x4\": use \\r, \\n, \\t, \\\\, \\\" or \\xHH";
  QTest::newRow("bad hex escape")
      << QByteArray("send \\xg1")
      << "line 1: bad escape \"\\xg1\": use \\r, \\n, \\t, \\\\, \\\" or \\xHH";
  QTest::newRow("backslash at the end")
      << QByteArray("send a\\")
      << "line 1: bad escape \"\\\": use \\r, \\n, \\t, \\\\, \\\" or \\xHH";
  QTest::newRow("send without text") << QByteArray("wait 1\nsend\n") << "line 2: send needs a text";
  QTest::newRow("expect without text")
      << QByteArray("expect  \r\n") << "line 1: expect needs a text";
  QTest::newRow("empty quoted text")
      << QByteArray("expect \"\" 5") << "line 1: expect needs a text";
  // The last quote is escaped and so belongs to the text, which leaves the quoted part open at the
  // end of the line.
  QTest::newRow("open quote") << QByteArray("send \"abc\\\"")
                              << "line 1: the quoted text has no closing quote";
  QTest::newRow("two texts") << QByteArray("send \"a\" b")
                             << "line 1: send takes one text; quote it to keep blanks";
  // After a quoted text only a wait may follow, so a word there is an error. Without the quotes,
  // the word would simply be part of the text.
  QTest::newRow("expect wait not a number")
      << QByteArray("expect \"x\" soon")
      << "line 1: expect needs a number of seconds above 0, not \"soon\"";
  // An expect of zero seconds is refused, while a plain wait accepts 0, as other scripts in these
  // tests use it.
  QTest::newRow("expect wait zero")
      << QByteArray("expect \"x\" 0")
      << "line 1: expect needs a number of seconds above 0, not \"0\"";
  QTest::newRow("wait without seconds")
      << QByteArray("wait") << "line 1: wait needs a number of seconds, not \"\"";
  QTest::newRow("negative wait") << QByteArray("wait -1")
                                 << "line 1: wait needs a number of seconds, not \"-1\"";
  // 100000 s is more than a day: a wait has an upper bound as well as a lower one, and both give
  // the same message.
  QTest::newRow("wait of days") << QByteArray("wait 100000")
                                << "line 1: wait needs a number of seconds, not \"100000\"";
  QTest::newRow("mode") << QByteArray("require-mode idle")
                        << "line 1: require-mode takes running or menu, not \"idle\"";
  QTest::newRow("version") << QByteArray("require-version new")
                           << "line 1: require-version needs a version such as 1.8, not \"new\"";
  // One byte over the limit, 4097 in all. The message spells out 4096, so changing the constant
  // means changing this row too.
  QTest::newRow("long text") << "send " + QByteArray(kMaxScriptTextBytes + 1, 'a')
                             << "line 1: send text longer than 4096 bytes";
  QTest::newRow("nothing") << QByteArray("") << "the script has no steps";
  QTest::newRow("comments only") << QByteArray("# a\n  # b\n\n") << "the script has no steps";
}

void TestConsoleScript::refused() {
  QFETCH(QByteArray, text);
  QFETCH(QString, error);
  QString message;
  QVERIFY(!parseConsoleScript(text, message));
  QCOMPARE(message, error);
}

// The reply split at every byte: the match and the sends after it come the same.
void TestConsoleScript::expectMatchesTextSplitAnywhere() {
  const QByteArray reply = "STATUS\r\nFirmware 1.9 build 107, serial number 4711\r\nRunning\r\n";
  // Both ends are included, so the first and last rounds pass an empty buffer to receive(), which
  // must do no harm. The cuts in between also fall inside the matched words and between CR and LF.
  for (qsizetype cut = 0; cut <= reply.size(); ++cut) {
    Dialogue d("send STATUS\\r\nexpect serial number\nsend next\\r\n");
    d.engine.start();
    // start() runs the script up to the first step that has to wait, so the send is already out
    // when it returns.
    QCOMPARE(d.sent, QByteArray("STATUS\r"));
    d.engine.receive(reply.first(cut));
    d.engine.receive(reply.sliced(cut));
    // The match, the following send and the end all happen inside receive(), with no event loop
    // running. The CRLF after 4711 is in the data, so the reply line is complete as well.
    QCOMPARE(d.sent, QByteArray("STATUS\rnext\r"));
    QCOMPARE(d.finished.size(), 1);
    QCOMPARE(d.result(), ScriptDialogue::Result::Done);
    QCOMPARE(d.engine.reply(), QString("Firmware 1.9 build 107, serial number 4711"));
  }
}

void TestConsoleScript::eachMatchConsumesWhatItMatched() {
  Dialogue d("expect OK\nsend 1\nexpect OK 0.05\nsend 2\n");
  d.engine.start();
  // The first OK releases the send of 1 and is used up, leaving yyO for the second expect. If it
  // were still there, that expect would match it again and 2 would go out at once. The K in the
  // next buffer completes the second OK.
  d.engine.receive("xxOKyyO");
  QCOMPARE(d.sent, QByteArray("1"));
  QVERIFY(d.finished.isEmpty());
  d.engine.receive("K\r\n");
  QCOMPARE(d.sent, QByteArray("12"));
  QCOMPARE(d.finished.size(), 1);
  QCOMPARE(d.engine.reply(), QString("xxOKyyOK")); // the whole line, not only since the last match
}

void TestConsoleScript::textBeforeTheStartIsNotMatched() {
  Dialogue d("expect Running 0.05\n");
  d.engine.receive("Running\r\n"); // the banner, read before the script
  d.engine.start();
  // Had the early banner been kept, the expect would have matched it during start() and the script
  // would already be over.
  QVERIFY(d.finished.isEmpty());
  d.engine.receive("Run");
  d.engine.receive("ning\r\n");
  QCOMPARE(d.finished.size(), 1);
  QCOMPARE(d.result(), ScriptDialogue::Result::Done);
}

void TestConsoleScript::missedExpectNamesTextWaitAndLine() {
  Dialogue d("send STATUS\\r\n# nothing comes\nexpect \"serial\\x20number\" 0.05\nsend never\n");
  d.engine.start();
  d.engine.receive("STATUS\r\n");
  // wait() returns true only for a signal that arrives while it runs, so it suits ends that come
  // from a timer. The 2 s is just a generous limit on the 0.05 s deadline.
  QVERIFY(d.finished.wait(2000));
  QCOMPARE(d.result(), ScriptDialogue::Result::Failed);
  // The message shows the text with its escape, as the script spells it, and not with the decoded
  // blank.
  QCOMPARE(d.message(), QString("expected \"serial\\x20number\" within 0.05 s (line 3)"));
  QCOMPARE(d.sent, QByteArray("STATUS\r"));
  // The reply belongs to the final expect. That one never matched, so the echoed STATUS line is
  // not reported in its place.
  QCOMPARE(d.engine.reply(), QString());
}

// A final expect that matches the middle of a line, a line break inside the match,
// control bytes in the line: the reply is the line the match ends in, as text.
void TestConsoleScript::replyIsTheWholeLineOfTheFinalExpect() {
  // The second expect spans a line break, so the match starts on one line and ends on the next.
  // The closing wait shows that the final expect need not be the last step.
  Dialogue d("expect Firmware\nexpect \"version\\r\\nserial\"\nwait 0\n");
  d.engine.start();
  d.engine.receive("Firmware version\r\nserial number 47");
  QVERIFY(d.finished.isEmpty()); // the line has not ended yet
  d.engine.receive("11\t\x1b[0m ok\r\nRunning\r\n");
  // Polls instead of using wait(), because it also passes if the signal has come already.
  QTRY_COMPARE(d.finished.size(), 1);
  QCOMPARE(d.result(), ScriptDialogue::Result::Done);
  // The tab and the ESC byte together come out as one blank, and the rest of the escape sequence
  // stays as ordinary text. The Running line after it is not included.
  QCOMPARE(d.engine.reply(), QString("serial number 4711 [0m ok"));
}

void TestConsoleScript::replyKeepsWhatEarlierMatchesTookOfItsLine() {
  // Both expects match on the same line. The first uses up everything through serial, yet the
  // reply must still begin at Firmware, so the start of the line has to be remembered apart from
  // the unmatched text.
  Dialogue d("expect serial\nexpect store\n");
  d.engine.start();
  d.engine.receive("STATUS\r\nFirmware 1.9, serial");
  d.engine.receive(" number 4711, store /data\r\n");
  QCOMPARE(d.finished.size(), 1);
  QCOMPARE(d.engine.reply(), QString("Firmware 1.9, serial number 4711, store /data"));
}

void TestConsoleScript::replyLineThatNeverEndsIsKeptAsItCame() {
  Dialogue d("expect Select\n");
  d.engine.start();
  d.engine.receive("Configuration menu\r\nSelect [0]: ");
  // A prompt has no line ending, so the engine must stop waiting for one by itself and still end
  // as Done. The reply loses the prompt's trailing blank.
  QVERIFY(d.finished.wait(2000));
  QCOMPARE(d.result(), ScriptDialogue::Result::Done);
  QCOMPARE(d.engine.reply(), QString("Select [0]:"));
}

void TestConsoleScript::requireSteps_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<bool>("versionRead");
  QTest::addColumn<double>("version");
  QTest::addColumn<bool>("running");
  QTest::addColumn<int>("result");
  QTest::addColumn<QString>("message");
  // Results travel through the table as int, so the column needs no meta type for the enum.
  const int done = int(ScriptDialogue::Result::Done);
  const int refused = int(ScriptDialogue::Result::Refused);
  QTest::newRow("same version") << QByteArray("require-version 1.8") << true << 1.8 << true << done
                                << "script done";
  QTest::newRow("newer") << QByteArray("require-version 1.8") << true << 2.0 << true << done
                         << "script done";
  QTest::newRow("older") << QByteArray("\nrequire-version 1.8") << true << 1.7 << true << refused
                         << "version 1.7 is below the 1.8 the script requires (line 2)";
  // With no version read, the 0.0 is meaningless and must not be compared. The flag is checked
  // first and has its own message, instead of a claim that version 0 is below 2.
  QTest::newRow("no version") << QByteArray("require-version 2") << false << 0.0 << true << refused
                              << "no version read: the script requires 2 (line 1)";
  QTest::newRow("menu wanted") << QByteArray("require-mode menu") << true << 1.9 << false << done
                               << "script done";
  QTest::newRow("in the menu")
      << QByteArray("require-mode running") << true << 1.9 << false << refused
      << "the logger is in menu mode; the script requires running (line 1)";
  QTest::newRow("running") << QByteArray("require-mode menu") << true << 1.9 << true << refused
                           << "the logger is in running mode; the script requires menu (line 1)";
}

void TestConsoleScript::requireSteps() {
  QFETCH(QByteArray, text);
  QFETCH(bool, versionRead);
  QFETCH(double, version);
  QFETCH(bool, running);
  QFETCH(int, result);
  QFETCH(QString, message);
  Dialogue d(text + "\nsend after\n");
  d.facts = {versionRead, version, running};
  d.engine.start();
  QCOMPARE(d.finished.size(), 1);
  QCOMPARE(int(d.result()), result);
  QCOMPARE(d.message(), message);
  // The send after the requirement goes out only when the requirement holds. A refusal must stop
  // the script before a single byte reaches the logger.
  QCOMPARE(d.sent.isEmpty(), result != int(ScriptDialogue::Result::Done));
}

void TestConsoleScript::waitHoldsTheNextSend() {
  Dialogue d("send a\nwait 0.2\nsend b\n");
  QElapsedTimer clock;
  // The clock starts before the engine, so the measured time covers the whole wait and cannot come
  // out short of 200 ms merely because of the order of calls.
  clock.start();
  d.engine.start();
  QCOMPARE(d.sent, QByteArray("a"));
  QVERIFY(d.finished.wait(5000));
  QVERIFY(clock.elapsed() >= 200);
  QCOMPARE(d.sent, QByteArray("ab"));
}

void TestConsoleScript::failedSendEndsTheDialogue() {
  // The wait of 0 still goes through the event loop, so the send fails after start() has returned.
  // No caller of start() could catch the exception there; the engine has to report it through
  // finished.
  Dialogue d("wait 0\nsend a\n");
  d.portFails = true;
  d.engine.start();
  QVERIFY(d.finished.wait(2000));
  QCOMPARE(d.result(), ScriptDialogue::Result::Failed);
  QCOMPARE(d.message(), QString("cannot send: The port is not open (line 2)"));
}

void TestConsoleScript::transcriptNamesAreSafeAndUnique() {
  // One folder object serves all the claims below and remembers the names it gave out, so their
  // order matters: the second 4711 becomes 4711-2.
  TranscriptFolder folder("/t");
  QCOMPARE(folder.claim("4711", "/s/a.zvc"), QString("/t/4711.txt"));
  QCOMPARE(folder.claim("4711", "/s/b.zvc"), QString("/t/4711-2.txt"));
  // A serial number that cannot be a file name is replaced by the session file's name without its
  // last suffix only, so site.1.zvc gives site.1.
  QCOMPARE(folder.claim("../x", "/s/site.1.zvc"), QString("/t/site.1.txt"));
  QCOMPARE(folder.claim("a\\b", "/s/c.zvc"), QString("/t/c.txt"));
  QCOMPARE(folder.claim("47\r11", "/s/d.zvc"), QString("/t/d.txt"));
  QCOMPARE(folder.claim("", "/s/a.zvc"), QString("/t/a.txt"));
  // The session files are in different folders but share the name a, which the line above has
  // taken.
  QCOMPARE(folder.claim("", "/other/a.zvc"), QString("/t/a-2.txt"));
  // A session's name standing in for a serial number collides like any other.
  QCOMPARE(folder.claim("site", "/s/e.zvc"), QString("/t/site.txt"));
  QCOMPARE(folder.claim(".x", "/s/site.zvc"), QString("/t/site-2.txt"));
}

void TestConsoleScript::transcriptNameFromTheSerialNumber_data() {
  QTest::addColumn<QByteArray>("serial");
  QTest::addColumn<QString>("name");
  const QString site("site.txt");
  QTest::newRow("plain") << QByteArray("4711") << "4711.txt";
  QTest::newRow("blank and dot inside") << QByteArray("A7 north.2") << "A7 north.2.txt";
  // Serial bytes are read as Latin-1, so 0xE9 becomes one letter. The next row has 0xA0, the first
  // value past the control range 0x80 to 0x9F that is refused further down.
  QTest::newRow("Latin-1 letter") << QByteArray("N\xe9") << QString::fromUtf8("N\u00e9.txt");
  QTest::newRow("no-break space") << QByteArray("4\xa0") << QString::fromUtf8("4\u00a0.txt");
  QTest::newRow("empty") << QByteArray() << site;
  QTest::newRow("slash") << QByteArray("x/../y") << site;
  QTest::newRow("backslash") << QByteArray("a\\b") << site;
  // The explicit length of 5 keeps the bytes after the NUL, since without it the array would end
  // at 47. The literal is split so that the digits 11 are not read as part of the hex escape.
  QTest::newRow("NUL") << QByteArray("47\x00"
                                     "11",
                                     5)
                       << site;
  QTest::newRow("CR") << QByteArray("47\r11") << site;
  QTest::newRow("unit separator") << QByteArray("47\x1f") << site;
  QTest::newRow("DEL") << QByteArray("47\x7f") << site;
  QTest::newRow("C1 byte, first") << QByteArray("\x80"
                                                "47")
                                  << site;
  QTest::newRow("C1 byte CSI") << QByteArray("47\x9b"
                                             "11")
                               << site;
  QTest::newRow("C1 byte, last") << QByteArray("47\x9f") << site;
  // Read byte by byte as Latin-1, the second byte 0x9B is itself a control character, so the UTF-8
  // form is refused too.
  QTest::newRow("C1 in UTF-8") << QByteArray("47\xc2\x9b"
                                             "11")
                               << site;
  QTest::newRow("hidden") << QByteArray(".hidden") << site;
  QTest::newRow("dot dot") << QByteArray("..") << site;
  QTest::newRow("dot alone") << QByteArray(".") << site;
  // The folder here does not exist: the usual 255 bytes a name.
  QTest::newRow("longest that fits") << QByteArray(251, 'x') << QString(251, 'x') + ".txt";
  QTest::newRow("a byte too long") << QByteArray(252, 'x') << site;
  QTest::newRow("300 bytes") << QByteArray(300, '7') << site;
  // Counted as written to the disk: each Latin-1 letter is two bytes of UTF-8.
  QTest::newRow("Latin-1 that fits")
      << QByteArray(125, '\xe9') << QString(125, QChar(0xe9)) + ".txt";
  QTest::newRow("Latin-1 too long") << QByteArray(126, '\xe9') << site;
}

void TestConsoleScript::transcriptNameFromTheSerialNumber() {
  QFETCH(QByteArray, serial);
  QFETCH(QString, name);
  // Each row gets a new folder object, so the fallback name is always free and never gains a
  // number.
  TranscriptFolder folder("/no/such/folder");
  QCOMPARE(folder.claim(serial, "/s/site.zvc"), "/no/such/folder/" + name);
}

// Abort and a link that goes: the message says where the script was; past the
// last step, with only the reply line open, the script had done its work.
void TestConsoleScript::endedFromOutsideNamesTheLine_data() {
  QTest::addColumn<bool>("linkLost");
  QTest::addColumn<QByteArray>("received");
  QTest::addColumn<int>("result");
  QTest::addColumn<QString>("message");
  const int failed = int(ScriptDialogue::Result::Failed);
  const int interrupted = int(ScriptDialogue::Result::Interrupted);
  const int done = int(ScriptDialogue::Result::Done);
  // The same moment ends in two ways: an abort gives Interrupted, while a lost link gives Failed
  // and adds the reason it was passed.
  QTest::newRow("abort in an expect")
      << false << QByteArray("STATUS\r\n") << interrupted
      << "interrupted while running the script (line 3)";
  QTest::newRow("link lost in an expect")
      << true << QByteArray() << failed << "link lost (line 3): the connection was reset";
  // Firmware has matched the final expect and only the end of its line is still to come, so
  // stopping now costs nothing but the rest of the reply.
  QTest::newRow("abort while the reply line is open")
      << false << QByteArray("Firmware 1.9 build") << done << "script done";
  QTest::newRow("link lost while the reply line is open")
      << true << QByteArray("Firmware 1.9 build") << done << "script done";
}

void TestConsoleScript::endedFromOutsideNamesTheLine() {
  QFETCH(bool, linkLost);
  QFETCH(QByteArray, received);
  QFETCH(int, result);
  QFETCH(QString, message);
  Dialogue d("send STATUS\\r\n\nexpect Firmware 60\n");
  d.engine.start();
  d.engine.receive(received);
  // Holds for the rows that already matched as well: the dialogue stays open until the reply line
  // ends.
  QVERIFY(d.finished.isEmpty());
  if (linkLost)
    d.engine.linkLost(QStringLiteral("the connection was reset"));
  else
    d.engine.interrupt();
  QCOMPARE(d.finished.size(), 1);
  QCOMPARE(int(d.result()), result);
  QCOMPARE(d.message(), message);
  QVERIFY(!d.engine.active());
  // Nothing more comes of it.
  d.engine.receive("Firmware");
  d.engine.interrupt();
  QCOMPARE(d.finished.size(), 1);
}

// The window's strip shows "step k of n (line L)": each step once, in order,
// with the line it is on, also steps that finish at once.
void TestConsoleScript::eachStepIsAnnouncedOnce() {
  Dialogue d("send a\n# note\nwait 0\n\nexpect b 5\nsend c\n");
  QList<std::pair<qsizetype, int>> announced;
  // The lambda asks the engine for its position while the signal is being sent, so step() and
  // line() must already point to the new step when it is emitted.
  connect(&d.engine, &ScriptDialogue::stepStarted, this,
          [&] { announced.append({d.engine.step(), d.engine.line()}); });
  QCOMPARE(d.engine.stepCount(), 4);
  d.engine.start();
  // The wait of 0 needs the event loop, so the third step is reached only after start() returns.
  // The script then stays at the expect until b arrives.
  QTRY_COMPARE(announced.size(), 3);
  d.engine.receive("b\r\n");
  QCOMPARE(d.finished.size(), 1);
  // Pairs of a step index from 0 and a line from 1; the comment and the blank line explain the
  // jumps from 1 to 3 and from 3 to 5. The comparison comes after the end, so a step announced
  // twice would show.
  const QList<std::pair<qsizetype, int>> expected{{0, 1}, {1, 3}, {2, 5}, {3, 6}};
  QCOMPARE(announced, expected);
}

// Creates a core application without a GUI, which gives the timers and the spy's wait() an event
// loop and lets the tests run without a display.
QTEST_GUILESS_MAIN(TestConsoleScript)
#include "tst_console_script.moc"
