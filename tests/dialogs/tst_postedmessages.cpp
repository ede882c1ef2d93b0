/*
 * Checks the queue behind postMessage and postError: a call only queues its box, and the event
 * loop later shows the boxes one at a time, each followed by its optional step. The tests install
 * a recording prompts object, post, then run the loop until pendingMessages() reaches zero and
 * compare the records. That count covers messages and errors alike and takes no window, so each
 * test drains the queue before it ends.
 */
#include "dialogs/postedmessages.h"
#include "scriptedprompts.h"

#include <QEventLoop>
#include <QTimer>
#include <QtTest>

#include <stdexcept>

using namespace qrl;

// A box that behaves like a real modal one: it runs a nested event loop while
// "open", so timers and posted boxes get their chance meanwhile.
class ModalLikePrompts : public ScriptedPrompts {
public:
  // Optional; called once the text is recorded and before the nested loop starts, so whatever it
  // posts arrives while this box counts as open.
  std::function<void(const QString &)> whileOpen;
  void message(const QString &text) override {
    messages << text;
    if (whileOpen)
      whileOpen(text);
    // Keeps the box open for about 20 ms with events running. If the queue did not wait, the next
    // box would be shown from inside exec() and its text would land before this one's "closed"
    // entry.
    QEventLoop loop;
    QTimer::singleShot(20, &loop, &QEventLoop::quit);
    loop.exec();
    messages << QStringLiteral("closed ") + text;
  }
};

class TestPostedMessages : public QObject {
  Q_OBJECT
private slots:
  void shownAfterTheCallerReturnsInOrder() {
    auto *scripted = ScriptedPrompts::install();
    QStringList steps;
    postMessage(this, QStringLiteral("one"), [&] { steps << QStringLiteral("after one"); });
    postMessage(this, QStringLiteral("two"), [&] { steps << QStringLiteral("after two"); });
    // Nothing is shown inside the caller: the delivery goes on undisturbed.
    QVERIFY(scripted->messages.isEmpty());
    QCOMPARE(pendingMessages(), 2);
    // QTRY_COMPARE runs the event loop while it waits, which is what lets the queued boxes appear.
    QTRY_COMPARE(pendingMessages(), 0);
    QCOMPARE(scripted->messages, (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
    QCOMPARE(steps, (QStringList{QStringLiteral("after one"), QStringLiteral("after two")}));
  }

  void aBoxPostedWhileOneIsOpenWaitsForItToClose() {
    auto owned = std::make_unique<ModalLikePrompts>();
    // installPrompts takes over the ownership, so the pointer needed for later checks is fetched
    // before the move.
    ModalLikePrompts *prompts = owned.get();
    installPrompts(std::move(owned));
    bool posted = false;
    prompts->whileOpen = [&](const QString &) {
      // The hook also runs for the second box; without the flag each box would post another and
      // the queue would never empty.
      if (!posted) {
        posted = true;
        postMessage(this, QStringLiteral("second"));
      }
    };
    postMessage(this, QStringLiteral("first"));
    QTRY_COMPARE(pendingMessages(), 0);
    QCOMPARE(prompts->messages,
             (QStringList{QStringLiteral("first"), QStringLiteral("closed first"),
                          QStringLiteral("second"), QStringLiteral("closed second")}));
  }

  // Error boxes from handlers (a capture that cannot write) queue with the rest.
  void errorBoxesShareTheQueue() {
    auto owned = std::make_unique<ModalLikePrompts>();
    ModalLikePrompts *prompts = owned.get();
    installPrompts(std::move(owned));
    QStringList errorsWhileOpen;
    // Copies the errors recorded so far while the message box is open. The list stays empty only
    // if the error box waits its turn.
    prompts->whileOpen = [&](const QString &) { errorsWhileOpen << prompts->errors; };
    QStringList steps;
    postMessage(this, QStringLiteral("first"));
    postError(this, QStringLiteral("disk full"), [&] { steps << QStringLiteral("after error"); });
    QVERIFY(prompts->errors.isEmpty());
    QTRY_COMPARE(pendingMessages(), 0);
    QCOMPARE(errorsWhileOpen, QStringList());
    QCOMPARE(prompts->errors, QStringList{QStringLiteral("disk full")});
    QCOMPARE(steps, QStringList{QStringLiteral("after error")});
  }

  void stepsOfAGoneWindowAreSkippedButTheBoxIsShown() {
    auto *scripted = ScriptedPrompts::install();
    // Stands in for the window that posted and is deleted before the event loop runs. Its lifetime
    // decides about the step alone, not about the box.
    auto *window = new QObject;
    bool ran = false;
    postMessage(window, QStringLiteral("result"), [&] { ran = true; });
    delete window;
    QTRY_COMPARE(pendingMessages(), 0);
    QCOMPARE(scripted->messages, QStringList{QStringLiteral("result")});
    QVERIFY(!ran);
  }

  void aStepThatThrowsDoesNotStrandTheBoxesBehindIt() {
    auto *scripted = ScriptedPrompts::install();
    postMessage(this, QStringLiteral("a"), [] { throw std::runtime_error("disk full"); });
    postMessage(this, QStringLiteral("b"));
    // Qt's event loop does not let exceptions through; catch it the way the
    // application's event dispatch does and keep going.
    for (int i = 0; i < 50 && pendingMessages() > 0; ++i) {
      try {
        QCoreApplication::processEvents();
      } catch (const std::exception &) {
      }
      QTest::qWait(5);
    }
    QCOMPARE(pendingMessages(), 0);
    QCOMPARE(scripted->messages, (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
  }
};

QTEST_MAIN(TestPostedMessages)
#include "tst_postedmessages.moc"
