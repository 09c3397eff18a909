/*
 * Checks noticeForStatusMessage against a table of messages, from well-formed JSON to cut-off and
 * deeply nested input. Each row pairs a message with an optional text: no value means no notice,
 * while an empty string still means a notice. Qt Test runs the check once per row, so a new case
 * needs only a new row.
 */
#include "app/statusmessage.h"

#include <QtTest>

// QTest::addColumn and QFETCH look up a column's type in Qt's meta-type system, which does not
// know this one by itself.
Q_DECLARE_METATYPE(std::optional<QString>)

class TestStatusMessage : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test finds the table by name: it must be the test's name plus "_data".
    void decision_data();
    void decision();
};

void TestStatusMessage::decision_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<std::optional<QString>>("notice");
    const std::optional<QString> none;
    auto shows = [](const QString& text) { return std::optional<QString>(text); };

    QTest::newRow("error with text") << R"({"state":"error","msg":"安装文件错误!"})" << shows("安装文件错误!");
    QTest::newRow("members in other order") << R"({"msg":"x","other":[1],"state":"error"})" << shows("x");
    QTest::newRow("capital state") << R"({"state":"Error","msg":"x"})" << none;
    QTest::newRow("state with trailing space") << R"({"state":"error ","msg":"x"})" << none;
    QTest::newRow("state info") << R"({"state":"info","msg":"x"})" << none;
    QTest::newRow("no state") << R"({"msg":"x"})" << none;
    QTest::newRow("state null") << R"({"state":null,"msg":"x"})" << none;
    QTest::newRow("state true") << R"({"state":true,"msg":"x"})" << none;
    QTest::newRow("state number") << R"({"state":1,"msg":"x"})" << none;
    QTest::newRow("state array") << R"({"state":["error"],"msg":"x"})" << none;
    QTest::newRow("state object") << R"({"state":{"error":1},"msg":"x"})" << none;
    // The state alone decides whether there is a notice; a missing or null msg only leaves its
    // text empty.
    QTest::newRow("no msg") << R"({"state":"error"})" << shows("");
    QTest::newRow("msg null") << R"({"state":"error","msg":null})" << shows("");
    QTest::newRow("msg false") << R"({"state":"error","msg":false})" << shows("false");
    QTest::newRow("msg true") << R"({"state":"error","msg":true})" << shows("true");
    QTest::newRow("msg number") << R"({"state":"error","msg":42})" << shows("42");
    QTest::newRow("msg array") << R"({"state":"error","msg":[1,"a"]})" << shows(R"([1,"a"])");
    QTest::newRow("msg object") << R"({"state":"error","msg":{"k":"值"}})" << shows(R"({"k":"值"})");
    // In the raw string, \n is a JSON escape of two characters; the expected text holds a real
    // line break.
    QTest::newRow("msg with line break") << R"({"state":"error","msg":"a\nb"})" << shows("a\nb");
    // The escaped NUL ends the decoded text. In the next row the same cut turns the state into
    // "error", so its notice appears.
    QTest::newRow("msg with escaped NUL") << R"({"state":"error","msg":"before\u0000after"})" << shows("before");
    QTest::newRow("state with escaped NUL") << R"({"state":"error\u0000x","msg":"m"})" << shows("m");
    QTest::newRow("comments around") << "/* note */ {\"state\":\"error\",\"msg\":\"m\"} // end" << shows("m");
    QTest::newRow("trailing text") << R"({"state":"error","msg":"m"} and more)" << shows("m");
    // The NUL is added as a QChar because a C string literal would end there. What precedes it is
    // an object without its closing brace.
    QTest::newRow("raw NUL cuts the document")
        << QString("{\"state\":\"error\"") + QChar(0) + ",\"msg\":\"m\"}" << none;
    QTest::newRow("empty") << "" << none;
    QTest::newRow("not JSON") << "error" << none;
    QTest::newRow("unterminated") << R"({"state":"error","msg":"m")" << none;
    QTest::newRow("array of numbers") << "[1,2,3]" << none;
    QTest::newRow("top-level string") << R"("error")" << none;
    QTest::newRow("top-level null") << "null" << none;
    QTest::newRow("deeply nested arrays") << QString(100000, '[') << none;
    QTest::newRow("deeply nested objects") << QString("{\"a\":").repeated(5000) + "1" + QString(5000, '}') << none;
    // Balanced, valid JSON with an error state: only the 3000 levels of nesting withhold the
    // notice. The two rows above have no state, so they mainly show that deep input is survived.
    QTest::newRow("error beside deep nesting")
        << R"({"state":"error","msg":"m","x":)" + QString(3000, '[') + QString(3000, ']') + "}" << none;
}

void TestStatusMessage::decision()
{
    QFETCH(QString, message);
    QFETCH(std::optional<QString>, notice);
    QCOMPARE(noticeForStatusMessage(message), notice);
}

QTEST_GUILESS_MAIN(TestStatusMessage)
#include "tst_statusmessage.moc"
