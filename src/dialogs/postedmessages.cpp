#include "dialogs/postedmessages.h"

#include "dialogs/prompts.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <deque>

namespace qrl {
namespace {

struct PostedMessage {
  QPointer<QObject> context;
  bool hasContext = false;
  QString text;
  std::function<void()> then;
  enum class Kind { Message, Warning, Error } kind = Kind::Message;
};

std::deque<PostedMessage> g_queue;
bool g_showing = false;

void scheduleDrain();

// Shows the queued boxes one at a time. A box's nested event loop may post more;
// they wait behind it instead of opening on top of it.
void drain() {
  if (g_showing)
    return;
  while (!g_queue.empty()) {
    PostedMessage next = std::move(g_queue.front());
    g_queue.pop_front();
    g_showing = true;
    struct Reset {
      ~Reset() {
        g_showing = false;
        if (!g_queue.empty())
          scheduleDrain(); // a step that threw must not strand the boxes behind it
      }
    } reset;
    switch (next.kind) {
    case PostedMessage::Kind::Message:
      prompts().message(next.text);
      break;
    case PostedMessage::Kind::Warning:
      prompts().warning(next.text);
      break;
    case PostedMessage::Kind::Error:
      prompts().error(next.text);
      break;
    }
    g_showing = false;
    if (next.then && (!next.hasContext || next.context))
      next.then();
  }
}

void scheduleDrain() { QTimer::singleShot(0, QCoreApplication::instance(), drain); }

void post(QObject *context, const QString &text, std::function<void()> then,
          PostedMessage::Kind kind) {
  g_queue.push_back({context, context != nullptr, text, std::move(then), kind});
  if (!g_showing && g_queue.size() == 1)
    scheduleDrain();
}

} // namespace

void postMessage(QObject *context, const QString &text, std::function<void()> then) {
  post(context, text, std::move(then), PostedMessage::Kind::Message);
}

void postWarning(QObject *context, const QString &text, std::function<void()> then) {
  post(context, text, std::move(then), PostedMessage::Kind::Warning);
}

void postError(QObject *context, const QString &text, std::function<void()> then) {
  post(context, text, std::move(then), PostedMessage::Kind::Error);
}

int pendingMessages() { return int(g_queue.size()) + (g_showing ? 1 : 0); }

} // namespace qrl
