#pragma once

#include <QEvent>
#include <QStringList>

#include <exception>

// Stands in for the program's one catch in the event dispatch: what a handler
// lets escape is recorded here instead of shown in an error box.
inline QStringList &caughtErrors() {
  static QStringList errors;
  return errors;
}

template <typename Base> class CatchingApp : public Base {
public:
  using Base::Base;
  bool notify(QObject *receiver, QEvent *event) override {
    try {
      return Base::notify(receiver, event);
    } catch (const std::exception &error) {
      caughtErrors() << QString::fromLocal8Bit(error.what());
    }
    return false;
  }
};

// main() for a test whose handlers may throw: QTEST_GUILESS_MAIN with the catch.
#define QRL_TEST_MAIN_CATCHING(AppBase, TestClass)                                                 \
  int main(int argc, char **argv) {                                                                \
    CatchingApp<AppBase> app(argc, argv);                                                          \
    TestClass test;                                                                                \
    QTEST_SET_MAIN_SOURCE_PATH                                                                     \
    return QTest::qExec(&test, argc, argv);                                                        \
  }
