// Macro keys in the session file: any label and any text survive a save and a
// load; what a key sends is what the send line would send.

#include "config/configuration.h"
#include "console/macrokeys.h"

#include <QTest>

using namespace qrl;

// Passes macro keys through an in-memory Configuration and checks what comes back and which bytes
// a key gives. Qt Test runs each slot once per row of the `_data` slot of the same name. Every run
// builds its own Configuration, so the tests share no state and need no order. Keys are found by
// position: index i of the list belongs to the entry MACRO followed by i + 1.
class TestMacroKeys : public QObject {
  Q_OBJECT
private slots:
  void survivesTheSessionFile_data();
  void survivesTheSessionFile();
  void sendsAsTheSendLine_data();
  void sendsAsTheSendLine();
  void unreadableValuesAreUnsetKeys_data();
  void unreadableValuesAreUnsetKeys();
  void unsetKeysLeaveNoLine();
};

void TestMacroKeys::survivesTheSessionFile_data() {
  QTest::addColumn<QString>("label");
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("hex");
  QTest::addColumn<int>("end");
  QTest::newRow("plain") << "Status"
                         << "STATUS" << false << int(LineEnd::CR);
  QTest::newRow("commas and equals") << "a,b=c"
                                     << "BROKER_01=a,b,c" << false << int(LineEnd::CRLF);
  // Read as a percent escape, "%41" would turn into "A", so literal percent signs have to survive
  // as well.
  QTest::newRow("percent") << "100%"
                           << "%41 %%" << false << int(LineEnd::None);
  QTest::newRow("blanks at the ends") << " x "
                                      << "  two  " << false << int(LineEnd::LF);
  // The NUL is appended as a QChar because inside the literal it would end the string early.
  QTest::newRow("line breaks and controls")
      << "l\r\n"
      << QString("a\r\nb\tc") + QChar(0) + QChar(0x1b) << false << int(LineEnd::CR);
  QTest::newRow("non-ASCII") << QString::fromUtf8("Prüfung ✓") << QString::fromUtf8("Grad °C ä")
                             << false << int(LineEnd::CR);
  QTest::newRow("hex") << ""
                       << "01 A5 04" << true << int(LineEnd::CR);
}

void TestMacroKeys::survivesTheSessionFile() {
  QFETCH(QString, label);
  QFETCH(QString, text);
  QFETCH(bool, hex);
  QFETCH(int, end);
  MacroKey key{label, text, hex, LineEnd(end)};
  QList<MacroKey> keys(MacroKey::kCount);
  // The list starts as kCount default keys; only index 11, stored as MACRO12, is set.
  keys[11] = key;
  Configuration before;
  before.setValue("TYPE", "TCP");
  storeMacroKeys(before, keys);
  const QByteArray value = before.value("MACRO12");
  // The configuration text holds one entry per line, so a raw line break in a value would cut the
  // entry in two.
  QVERIFY(!value.contains('\r') && !value.contains('\n') && !value.contains('\0'));
  Configuration after;
  // Only the text is carried over, so the keys must be readable from what was written out, not
  // from objects in memory.
  after.setText(before.text());
  const QList<MacroKey> read = macroKeysFrom(after);
  QCOMPARE(read.size(), MacroKey::kCount);
  QCOMPARE(read[11].label, key.label);
  QCOMPARE(read[11].text, key.text);
  QCOMPARE(read[11].hex, key.hex);
  // A hex key sends no line end, so its `end` is not required to survive.
  if (!hex)
    QCOMPARE(int(read[11].end), end);
  QCOMPARE(read[0], MacroKey{});
  QCOMPARE(after.value("TYPE"), QByteArray("TCP"));
}

void TestMacroKeys::sendsAsTheSendLine_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("hex");
  QTest::addColumn<int>("end");
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<bool>("ok");
  QTest::newRow("CR") << "STATUS" << false << int(LineEnd::CR) << QByteArray("STATUS\r") << true;
  QTest::newRow("CR LF") << "A=1" << false << int(LineEnd::CRLF) << QByteArray("A=1\r\n") << true;
  QTest::newRow("none") << "M" << false << int(LineEnd::None) << QByteArray("M") << true;
  // The expected literal is split because C is a hex digit and would otherwise be taken into the
  // \xf8 escape.
  QTest::newRow("code page 437") << QString::fromUtf8("°C") << false << int(LineEnd::LF)
                                 << QByteArray("\xf8"
                                               "C\n")
                                 << true;
  QTest::newRow("hex: no line end")
      << "01a504" << true << int(LineEnd::CR) << QByteArray("\x01\xa5\x04") << true;
  // Three digits leave half a byte over; the whole text is refused, and not even the 01 is given.
  QTest::newRow("half a byte") << "01 A" << true << int(LineEnd::CR) << QByteArray() << false;
}

void TestMacroKeys::sendsAsTheSendLine() {
  QFETCH(QString, text);
  QFETCH(bool, hex);
  QFETCH(int, end);
  QFETCH(QByteArray, bytes);
  QFETCH(bool, ok);
  const HexParse line = MacroKey{{}, text, hex, LineEnd(end)}.bytes();
  QCOMPARE(line.ok(), ok);
  QCOMPARE(line.bytes, bytes);
  // The send line's own conversion, which sends a line end after hex too.
  QCOMPARE(line.bytes, consoleLineBytes(text, hex, hex ? LineEnd::None : LineEnd(end)).bytes);
}

void TestMacroKeys::unreadableValuesAreUnsetKeys_data() {
  QTest::addColumn<QByteArray>("value");
  QTest::newRow("two fields") << QByteArray("Status,CR");
  // A value has three fields, so a comma inside a label or text cannot be stored bare: this one is
  // rejected, not read as the text "b,c".
  QTest::newRow("four fields") << QByteArray("a,CR,b,c");
  QTest::newRow("unknown form") << QByteArray("a,CRCR,b");
  QTest::newRow("empty text") << QByteArray("a,CR,");
}

void TestMacroKeys::unreadableValuesAreUnsetKeys() {
  QFETCH(QByteArray, value);
  Configuration configuration;
  configuration.setValue("MACRO3", value);
  QVERIFY(!macroKeysFrom(configuration)[2].isSet());
  // An unset key gives no bytes at all, not even a line end.
  QVERIFY(macroKeysFrom(configuration)[2].bytes().bytes.isEmpty());
}

void TestMacroKeys::unsetKeysLeaveNoLine() {
  Configuration configuration;
  configuration.setValue("MACRO5", MacroKey{"x", "y"}.encoded());
  // Shows that MACRO5 really was set, so the empty configuration below proves that storing unset
  // keys removes an existing entry.
  QVERIFY(macroKeysFrom(configuration)[4].isSet());
  storeMacroKeys(configuration, QList<MacroKey>(MacroKey::kCount));
  QVERIFY(configuration.isEmpty());
}

QTEST_GUILESS_MAIN(TestMacroKeys)
#include "tst_macro_keys.moc"
