// SPDX-License-Identifier: MIT
// The port library's rules that need neither a port nor a chip: the GPIO
// and relay mappings, the byte-to-levels rule, the relay boards' commands
// and USB ids, the settings file and its precedence.
#include "inpout32/gpio_mapping.h"
#include "inpout32/registry.h"
#include "inpout32/relay_mapping.h"
#include "inpout32/settings.h"

#include <QtTest>

using namespace inpout32;

namespace {

// "D0 !3 GPIO17": the parsed lines written back, one word per line.
QString linesText(const GpioMapping& m)
{
    // An empty mapping gives an empty string. The chip is left out, as mapping() compares it on
    // its own.
    QStringList words;
    for (const GpioLineSpec& l : m.lines)
        words << QString::fromStdString(lineText(l));
    return words.join(' ');
}

// "backend=gpio@f:2 trace=@INPOUT32_TRACE": the settings, with origins.
QString settingsText(const SettingMap& m)
{
    QStringList words;
    for (const auto& [key, s] : m)
        words << QString::fromStdString(key + "=" + s.value + "@" + s.origin);
    return words.join(' ');
}

// "backend=ppdev@INPOUT32_BACKEND gpio=c:0@f:2" as settings.
SettingMap settingsFrom(const QString& text)
{
    // Rows must give an '=' and an '@' in each word and no blank inside a value, since blanks part
    // the words. The entries go straight into the map and skip parseSettings and its checks, so a
    // row can hand choose() a value that a settings file would have refused.
    SettingMap m;
    // SkipEmptyParts makes an empty text an empty map. Without it, split() would return one empty
    // word and the map would get an entry with an empty key, which is not what the "nothing set"
    // row means.
    for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) {
        // The first '=' ends the key and the last '@' starts the origin, so a value may hold
        // either character. For "backend=ppdev@INPOUT32_BACKEND" eq is 7 and at is 13, and the
        // value is the 5 characters from index 8. For "gpio=@INPOUT32_GPIO" the length is 0, which
        // gives a setting that is present but empty.
        const qsizetype eq = word.indexOf('='), at = word.lastIndexOf('@');
        m[word.left(eq).toStdString()]
            = { word.mid(eq + 1, at - eq - 1).toStdString(), word.mid(at + 1).toStdString() };
    }
    return m;
}

} // namespace

// Qt Test calls the private slots in the order they are declared. A slot named x_data is not a
// test of its own: it fills the table for x, which then runs once per row. The pairing goes by
// name, not by place. The slots without such a table run once. No test keeps state in the object,
// so they can be moved or run alone.
class TestPortRules : public QObject {
    Q_OBJECT

private slots:
    void mapping_data()
    {
        // Column names and types have to match the QFETCH lines of mapping() exactly, as the
        // lookup happens at run time and a mismatch stops the test instead of the build.
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("chip"); // empty: does not parse
        QTest::addColumn<QString>("lines"); // the lines, or a word of the error
        QTest::newRow("label, one offset") << "cp2112_gpio:0"
                                           << "cp2112_gpio"
                                           << "0";
        QTest::newRow("active-low offset") << "cp2112_gpio:!0"
                                           << "cp2112_gpio"
                                           << "!0";
        QTest::newRow("name under /dev") << "gpiochip2:3"
                                         << "gpiochip2"
                                         << "3";
        QTest::newRow("path") << "/dev/gpiochip2:3"
                              << "/dev/gpiochip2"
                              << "3";
        QTest::newRow("line names, mixed") << "gpiochip0:GPIO17,!GPIO27,4"
                                           << "gpiochip0"
                                           << "GPIO17 !GPIO27 4";
        QTest::newRow("eight lines, D0 first") << "lamp:D0,D1,D2,D3,D4,D5,D6,D7"
                                               << "lamp"
                                               << "D0 D1 D2 D3 D4 D5 D6 D7";
        QTest::newRow("blanks around the parts") << "  lamp : 1 , ! 2 "
                                                 << "lamp"
                                                 << "1 !2";
        QTest::newRow("a label with a colon") << "usb:1-2:0"
                                              << "usb:1-2"
                                              << "0";
        // A leading digit does not make an offset. The whole item has to be digits for that,
        // otherwise it is kept as a name, so "3a" must not turn into offset 3.
        QTest::newRow("a name that starts with a digit") << "lamp:3a"
                                                         << "lamp"
                                                         << "3a";
        QTest::newRow("no colon") << "cp2112_gpio"
                                  << ""
                                  << "no ':'";
        QTest::newRow("no chip") << ":0"
                                 << ""
                                 << "no chip";
        QTest::newRow("no line") << "lamp:"
                                 << ""
                                 << "empty line";
        QTest::newRow("empty item") << "lamp:0,,1"
                                    << ""
                                    << "empty line";
        QTest::newRow("trailing comma") << "lamp:0,"
                                        << ""
                                        << "empty line";
        QTest::newRow("lone !") << "lamp:!"
                                << ""
                                << "empty line";
        // Eight is the limit because lineLevels() takes one byte, and a ninth line would have no
        // bit.
        QTest::newRow("nine lines") << "lamp:0,1,2,3,4,5,6,7,8"
                                    << ""
                                    << "more than 8";
        QTest::newRow("offset twice") << "lamp:1,2,1"
                                      << ""
                                      << "given twice";
        // The '!' is not part of a line's identity. D0 and !D0 are the same line with opposite
        // levels, so asking for both is refused like a plain repeat.
        QTest::newRow("twice, once active-low") << "lamp:D0,!D0"
                                                << ""
                                                << "given twice";
        // The item is all digits but above 4294967295, the largest 32-bit offset. It must be
        // refused, neither cut down to a smaller offset nor taken for a name.
        QTest::newRow("huge offset") << "lamp:99999999999"
                                     << ""
                                     << "too large";
        // The Linux GPIO interface gives a line name 32 bytes, and this one has 40 characters.
        QTest::newRow("name too long") << "lamp:" + QString(40, 'x') << ""
                                       << "longer";
        QTest::newRow("empty") << ""
                               << ""
                               << "no ':'";
    }

    void mapping()
    {
        QFETCH(QString, text);
        QFETCH(QString, chip);
        QFETCH(QString, lines);
        GpioMapping m;
        const Outcome p = parseGpioMapping(text.toStdString(), m);
        // In a failing row m.lines has to be empty even if good items came first, as in
        // "lamp:0,,1", so no caller can go on with half a mapping. The message is checked twice,
        // for the special reason and for the general form that every refusal has to show.
        if (chip.isEmpty()) {
            QVERIFY(!p.ok());
            QVERIFY(m.lines.empty());
            const QString error = QString::fromStdString(p.why);
            QVERIFY2(error.contains(lines), qPrintable(error));
            QVERIFY2(
                error.contains("expected <chip>:<line>[,<line>...] with 1 to 8 lines"), qPrintable(error));
            return;
        }
        QVERIFY2(p.ok(), p.why.c_str());
        QCOMPARE(QString::fromStdString(m.chip), chip);
        QCOMPARE(linesText(m), lines);
    }

    void levels_data()
    {
        QTest::addColumn<QString>("mapping");
        QTest::addColumn<int>("value");
        QTest::addColumn<int>("levels");
        QTest::newRow("one line, on") << "c:0" << 1 << 0x1;
        QTest::newRow("one line, off") << "c:0" << 0 << 0x0;
        // 0xfe has each bit set except bit 0, so a mapping with one line stays off. The test would
        // fail if any nonzero byte counted as on.
        QTest::newRow("one line: only bit 0 counts") << "c:0" << 0xfe << 0x0;
        QTest::newRow("active-low, on is low") << "c:!0" << 1 << 0x0;
        QTest::newRow("active-low, off is high") << "c:!0" << 0 << 0x1;
        // The place in the mapping picks the bit, not the offset. Value 2 has bit 1 set, which
        // belongs to the second line given, offset 3, and the result is again bit 1. Offsets 5 and
        // 3 do not show up in the levels.
        QTest::newRow("two lines, bit i to line i") << "c:5,3" << 2 << 0x2;
        QTest::newRow("eight lines") << "c:0,1,2,3,4,5,6,7" << 0x5a << 0x5a;
        QTest::newRow("eight, odd ones active-low") << "c:0,!1,2,!3,4,!5,6,!7" << 0x5a << 0xf0;
        QTest::newRow("eight, all active-low") << "c:!0,!1,!2,!3,!4,!5,!6,!7" << 0x00 << 0xff;
    }

    void levels()
    {
        QFETCH(QString, mapping);
        QFETCH(int, value);
        QFETCH(int, levels);
        GpioMapping m;
        // This has to hold first, since a mapping that failed to parse has no lines and its levels
        // would say nothing about the rule.
        QVERIFY(parseGpioMapping(mapping.toStdString(), m).ok());
        QCOMPARE(int(lineLevels(m, uint8_t(value))), levels);
    }

    void chipKinds_data()
    {
        QTest::addColumn<QString>("chip");
        QTest::addColumn<int>("kind");
        // The rows fix the order of the rules: a '/' makes a path, even a relative one; "gpiochip"
        // followed by digits up to the end makes a name; the rest are labels. "gpiochip" lacks the
        // digits and "gpiochip1a" has a letter after them, so both count as labels.
        QTest::newRow("path") << "/dev/gpiochip2" << int(ChipKind::Path);
        QTest::newRow("relative path") << "./gpiochip2" << int(ChipKind::Path);
        QTest::newRow("name") << "gpiochip12" << int(ChipKind::Name);
        QTest::newRow("label") << "cp2112_gpio" << int(ChipKind::Label);
        QTest::newRow("gpiochip without number: label") << "gpiochip" << int(ChipKind::Label);
        QTest::newRow("gpiochip1a: label") << "gpiochip1a" << int(ChipKind::Label);
    }

    void chipKinds()
    {
        QFETCH(QString, chip);
        QFETCH(int, kind);
        QCOMPARE(int(chipKind(chip.toStdString())), kind);
    }

    void settingsFile_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("values");
        QTest::addColumn<QStringList>("problems"); // a word of each, in order
        QTest::newRow("empty") << QByteArray() << "" << QStringList();
        QTest::newRow("comments and blank lines")
            << QByteArray("# lamp relay\n\n   \n  # indented\n") << "" << QStringList();
        QTest::newRow("every key") << QByteArray("backend = gpio\ngpio = cp2112_gpio:!0\ngpio_hold = 1\n"
                                                 "virtual_file = /tmp/p\ntrace = /tmp/t\n")
                                   << "backend=gpio@f:1 gpio=cp2112_gpio:!0@f:2 gpio_hold=1@f:3 "
                                      "trace=/tmp/t@f:5 virtual_file=/tmp/p@f:4"
                                   << QStringList();
        QTest::newRow("lamp-mqtt's keys are known")
            << QByteArray("bridge_topic = lamp/desk\nbridge_discovery =\n")
            << "bridge_discovery=@f:2 bridge_topic=lamp/desk@f:1" << QStringList();
        QTest::newRow("a bridge topic with a wildcard is refused")
            << QByteArray("bridge_topic = lamp/+\nbridge_discovery = /ha\n") << ""
            << QStringList { "f:1: bridge_topic 'lamp/+' holds a wildcard",
                   "f:2: bridge_discovery '/ha' starts or ends with '/'" };
        // The CR of a Windows line end has to go with the blanks. Left in place, the value would
        // be "virtual" plus a CR, which is no known backend.
        QTest::newRow("blanks, tabs and CR LF")
            << QByteArray("\tbackend\t=  virtual \r\n") << "backend=virtual@f:1" << QStringList();
        QTest::newRow("no blanks around =")
            << QByteArray("gpio=lamp:D0") << "gpio=lamp:D0@f:1" << QStringList();
        // An empty value differs from a missing key. It has to stay in the map so that it can
        // override a value from a weaker source, as a row of precedence_data() expects.
        QTest::newRow("empty value is kept") << QByteArray("gpio =\n") << "gpio=@f:1" << QStringList();
        QTest::newRow("value with =")
            << QByteArray("trace = /tmp/a=b\n") << "trace=/tmp/a=b@f:1" << QStringList();
        QTest::newRow("a repeated key is named, the last one wins")
            << QByteArray("backend = ppdev\ngpio = a:0\nbackend = virtual\n")
            << "backend=virtual@f:3 gpio=a:0@f:2"
            << QStringList { "f:3: backend is set again (also on line 1); the last one counts" };
        QTest::newRow("no =, ignored, the rest read")
            << QByteArray("backend gpio\ngpio = lamp:0\n") << "gpio=lamp:0@f:2"
            << QStringList { "f:1: expected 'key = value'" };
        QTest::newRow("unknown key") << QByteArray("\nport = 888\n") << ""
                                     << QStringList { "f:2: unknown key 'port'" };
        QTest::newRow("key case counts")
            << QByteArray("Backend = gpio\n") << "" << QStringList { "f:1: unknown key 'Backend'" };
        QTest::newRow("unknown backend")
            << QByteArray("backend = lpt\n") << "" << QStringList { "f:1: unknown backend 'lpt'" };
        QTest::newRow("gpio_hold not a switch")
            << QByteArray("gpio_hold = maybe\n") << "" << QStringList { "f:1: gpio_hold is 'maybe'" };
        QTest::newRow("gpio_hold words")
            << QByteArray("gpio_hold = yes\n") << "gpio_hold=yes@f:1" << QStringList();
        // The reason after the mapping is the one mapping_data() expects for the same text. The
        // refused line leaves no gpio entry, while the backend line after it is still read.
        QTest::newRow("mapping that does not parse")
            << QByteArray("gpio = cp2112_gpio\nbackend = gpio\n") << "backend=gpio@f:2"
            << QStringList { "f:1: gpio mapping 'cp2112_gpio' does not parse: no ':'" };
        QTest::newRow("bad line keeps an earlier good value")
            << QByteArray("gpio = lamp:0\ngpio = lamp:\n") << "gpio=lamp:0@f:1"
            << QStringList { "f:2: gpio mapping 'lamp:' does not parse" };
        QTest::newRow("two bad lines")
            << QByteArray("a\nb = 1\n") << "" << QStringList { "f:1: expected", "f:2: unknown key 'b'" };
        // The '#' starts a comment only at the start of a line or after a blank or tab. In "/t#1"
        // it follows a letter and stays part of the path.
        QTest::newRow("a '#' after a blank ends the value")
            << QByteArray("backend = virtual   # the demo port\ngpio = c:!0\t#relay\ntrace = /t#1\n")
            << "backend=virtual@f:1 gpio=c:!0@f:2 trace=/t#1@f:3" << QStringList();
        // Quotes are looked at before comments, so the '#' in '/my #2/t' survives although a blank
        // stands before it, while the one after the closing quote starts a comment. A pair with
        // nothing between it gives an empty value, the same as no text after '='.
        QTest::newRow("quotes around the value are dropped")
            << QByteArray("gpio = \"c:0\"\ntrace = '/my #2/t'  # mine\nvirtual_file = \"\"\n")
            << "gpio=c:0@f:1 trace=/my #2/t@f:2 virtual_file=@f:3" << QStringList();
        QTest::newRow("quotes inside the value stay")
            << QByteArray("trace = /a\"b\"\n") << "trace=/a\"b\"@f:1" << QStringList();
        QTest::newRow("a quote not closed")
            << QByteArray("trace = '/t\n") << "" << QStringList { "f:1: trace: the quote ' is not closed" };
        // The literal is split after \xbf on purpose. A hex escape takes in every hex digit that
        // follows, so the "bac" of "backend" would become part of it if the two pieces were
        // joined.
        QTest::newRow("a BOM is skipped") << QByteArray("\xef\xbb\xbf"
                                                        "backend = gpio\n")
                                          << "backend=gpio@f:1" << QStringList();
        QTest::newRow("a BOM later is part of the line") << QByteArray("\n\xef\xbb\xbf"
                                                                       "backend = gpio\n")
                                                         << ""
                                                         << QStringList { "f:2: unknown key '\xef\xbb\xbf"
                                                                          "backend'" };
        // ESC followed by "[2J" clears a terminal. Messages quote text from the file, so such
        // bytes have to be spelled out as \x1b and \x01 before anyone prints them.
        QTest::newRow("control bytes are escaped")
            << QByteArray("k\x1b[2J\x01 = 1\n") << "" << QStringList { "f:1: unknown key 'k\\x1b[2J\\x01'" };
        QStringList tenAndMore;
        for (int i = 1; i <= 10; ++i)
            tenAndMore << QString("f:%1: expected").arg(i);
        tenAndMore << "f: 3 more problems, not named one by one; their lines are ignored";
        QTest::newRow("ten problems named, then one line for the rest")
            << QByteArray("x\n").repeated(13) + "backend = gpio\n"
            << "backend=gpio@f:14" << tenAndMore;
    }

    void settingsFile()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, values);
        QFETCH(QStringList, problems);
        const ParsedSettings p = parseSettings(text.toStdString(), "f");
        QCOMPARE(settingsText(p.values), values);
        // QCOMPARE leaves the function when the counts differ, so the index of the loop below
        // stays within p.problems.
        QCOMPARE(int(p.problems.size()), problems.size());
        // Rows give just the start of each message, enough to fix the line number and the kind of
        // problem. The wording after that can change without touching the table.
        for (int i = 0; i < problems.size(); ++i)
            QVERIFY2(QString::fromStdString(p.problems[size_t(i)]).startsWith(problems[i]),
                p.problems[size_t(i)].c_str());
    }

    // Environment over the user's file over /etc, key by key; an empty
    // value (the default) overrides too.
    void precedence_data()
    {
        // The environment is the same in all rows: precedence() sets INPOUT32_GPIO to b:1 and
        // nothing else, so each expected string ends up with that gpio whatever the files say.
        // Origins show which source won.
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("etc");
        QTest::addColumn<QString>("expected");
        QTest::newRow("/etc alone sets backend") << QByteArray() << QByteArray("backend = gpio\ngpio = a:0\n")
                                                 << "backend=gpio@etc:1 gpio=b:1@INPOUT32_GPIO";
        QTest::newRow("user over /etc, key by key")
            << QByteArray("gpio_hold = 1\nbackend = virtual\n")
            << QByteArray("backend = gpio\ngpio_hold = 0\n")
            << "backend=virtual@user:2 gpio=b:1@INPOUT32_GPIO gpio_hold=1@user:1";
        // The merge goes by whether a key is present, not by whether its value is empty. That lets
        // a user return to the default although /etc names a backend.
        QTest::newRow("empty user value overrides /etc")
            << QByteArray("backend =\n") << QByteArray("backend = gpio\n")
            << "backend=@user:1 gpio=b:1@INPOUT32_GPIO";
        QTest::newRow("environment over both")
            << QByteArray("gpio = u:0\n") << QByteArray("gpio = e:0\n") << "gpio=b:1@INPOUT32_GPIO";
    }

    void precedence()
    {
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, etc);
        QFETCH(QString, expected);
        // The lookup is passed in as a function with the manner of getenv(), null for a variable
        // that is not set. The variables of the machine running the test therefore have no
        // influence.
        const SettingMap env = environmentSettings([](const char* name) -> const char* {
            return std::strcmp(name, "INPOUT32_GPIO") == 0 ? "b:1" : nullptr;
        });
        // The list runs from strongest to weakest, and the first map that holds a key decides its
        // value and origin. Swapping the two files would turn the "user over /etc" row around.
        const SettingMap merged = mergeSettings({ env, parseSettings(user.toStdString(), "user").values,
            parseSettings(etc.toStdString(), "etc").values });
        QCOMPARE(settingsText(merged), expected);
    }

    void environment()
    {
        // The return type has to be written out: the string literals and nullptr would otherwise
        // deduce different types, and the lambda would not compile.
        const SettingMap env = environmentSettings([](const char* name) -> const char* {
            if (std::strcmp(name, "INPOUT32_GPIO_HOLD") == 0)
                return "1";
            // An empty string means that the variable is set to nothing, which must give an empty
            // setting. Null means not set and gives no entry at all.
            if (std::strcmp(name, "INPOUT32_VIRTUAL_FILE") == 0)
                return "";
            return nullptr;
        });
        QCOMPARE(
            settingsText(env), QString("gpio_hold=1@INPOUT32_GPIO_HOLD virtual_file=@INPOUT32_VIRTUAL_FILE"));
    }

    // Which backend the settings choose, and the setting its diagnostics
    // name: a configured mapping claims auto, a named backend wins over it.
    void choice_data()
    {
        // The text after "by" depends on the origin. A setting from a variable reads NAME=value,
        // and one from a file reads "key = value (f:3)", so a user sees it as it was written and
        // where.
        QTest::addColumn<QString>("settings");
        QTest::addColumn<QString>("chosen"); // "auto", or "<backend> by <setting>"
        QTest::newRow("nothing set") << ""
                                     << "auto";
        QTest::newRow("auto named") << "backend=auto@f:1"
                                    << "auto";
        QTest::newRow("a backend by variable") << "backend=ppdev@INPOUT32_BACKEND"
                                               << "ppdev by INPOUT32_BACKEND=ppdev";
        QTest::newRow("a backend by file") << "backend=virtual@f:3"
                                           << "virtual by backend = virtual (f:3)";
        QTest::newRow("a mapping claims auto") << "gpio=c:0@f:2"
                                               << "gpio by gpio = c:0 (f:2)";
        QTest::newRow("an empty mapping is none") << "gpio=@INPOUT32_GPIO"
                                                  << "auto";
        QTest::newRow("a named backend over the mapping") << "backend=ppdev@INPOUT32_BACKEND gpio=c:0@f:2"
                                                          << "ppdev by INPOUT32_BACKEND=ppdev";
        // When the named backend has a mapping, the mapping's setting is reported, not the backend
        // line. Here the file names gpio, but the variable decides which line is driven.
        QTest::newRow("gpio named, the mapping named") << "backend=gpio@f:1 gpio=c:0@INPOUT32_GPIO"
                                                       << "gpio by INPOUT32_GPIO=c:0";
        QTest::newRow("gpio named, no mapping") << "backend=gpio@f:1"
                                                << "gpio by backend = gpio (f:1)";
        // A name that is not in the table forces nothing, so the choice falls back to auto as if
        // no backend were set.
        QTest::newRow("unknown backend: auto") << "backend=lpt@INPOUT32_BACKEND"
                                               << "auto";
        QTest::newRow("a relay mapping claims auto") << "relay=hid:1@f:2"
                                                     << "relay by relay = hid:1 (f:2)";
        // Naming a backend settles what choiceConflict() shows as an error for the same two
        // mappings. The mapping of the other backend is then ignored, without a complaint.
        QTest::newRow("relay named over both mappings")
            << "backend=relay@INPOUT32_BACKEND gpio=c:0@f:1 relay=hid:1@f:2"
            << "relay by relay = hid:1 (f:2)";
        QTest::newRow("an mqtt mapping claims auto") << "mqtt=tasmota/plug@INPOUT32_MQTT"
                                                     << "mqtt by INPOUT32_MQTT=tasmota/plug";
        QTest::newRow("gpio named over both mappings")
            << "backend=gpio@INPOUT32_BACKEND gpio=c:0@f:1 relay=hid:1@f:2"
            << "gpio by gpio = c:0 (f:1)";
    }

    // Both mappings under auto: one line names both, nothing is written.
    void choiceConflict()
    {
        // No backend is named here, so neither mapping may win silently.
        const Choice c = choose(settingsFrom("gpio=c:0@INPOUT32_GPIO relay=hid:1@f:2"));
        QCOMPARE(QString::fromStdString(c.conflict),
            QStringLiteral(
                "INPOUT32_GPIO=c:0 and relay = hid:1 (f:2) are both configured: choose one with the backend "
                "setting (auto, ppdev, direct, virtual, gpio, relay or mqtt); nothing is written"));
        // With three mappings the wording changes from "both" to "all" and a comma joins the first
        // two. They are listed as gpio, relay, mqtt, the order of backendChoices() and not the
        // alphabetical one.
        const Choice three = choose(settingsFrom("gpio=c:0@f:1 relay=hid:1@f:2 mqtt=z2m/lamp@f:3"));
        QCOMPARE(QString::fromStdString(three.conflict),
            QStringLiteral(
                "gpio = c:0 (f:1), relay = hid:1 (f:2) and mqtt = z2m/lamp (f:3) are all configured: "
                "choose one with the backend setting (auto, ppdev, direct, virtual, gpio, relay or "
                "mqtt); nothing is written"));
    }

    // Relay mappings: the board up to the last ':', channels D0 first.
    void relayMapping_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("by"); // BoardBy; -1: does not parse
        QTest::addColumn<QString>("board"); // the board, or a word of the error
        QTest::addColumn<QString>("channels");
        const int none = -1;
        QTest::newRow("hidraw path") << "/dev/hidraw3:1" << int(BoardBy::HidPath) << "/dev/hidraw3"
                                     << "1";
        QTest::newRow("a serial path") << "/dev/ttyUSB0:1,2" << int(BoardBy::SerialPath) << "/dev/ttyUSB0"
                                       << "1,2";
        // As with GPIO labels, the last ':' divides, because by-id links can hold colons
        // themselves. The board is everything before ":4".
        QTest::newRow("a by-id link with colons")
            << "/dev/serial/by-id/usb-1a86:7523-if00:4" << int(BoardBy::SerialPath)
            << "/dev/serial/by-id/usb-1a86:7523-if00"
            << "4";
        QTest::newRow("the only HID board") << "hid:2" << int(BoardBy::OnlyHid) << "hid"
                                            << "2";
        // The board text keeps its "hid=" prefix. The serial has five characters, as many as
        // usbRelayAnswer() reads from a board, and the row with four is refused for that reason.
        QTest::newRow("by serial, inverted") << "hid=QAAMZ:!2,1" << int(BoardBy::HidSerial) << "hid=QAAMZ"
                                             << "!2,1";
        QTest::newRow("eight channels, D0 first") << "hid:8,7,6,5,4,3,2,1" << int(BoardBy::OnlyHid) << "hid"
                                                  << "8,7,6,5,4,3,2,1";
        QTest::newRow("blanks around the parts") << " hid : 1 , ! 3 " << int(BoardBy::OnlyHid) << "hid"
                                                 << "1,!3";
        // Parsing knows no board yet, so it can check just the general range. A channel has to be
        // 1 to 255, which fits the single channel byte of the commands in relayCommands_data().
        QTest::newRow("a channel beyond 8 parses: the board's count decides")
            << "/dev/ttyUSB0:9" << int(BoardBy::SerialPath) << "/dev/ttyUSB0"
            << "9";
        QTest::newRow("no colon") << "hid" << none << "no ':'"
                                  << "";
        QTest::newRow("no board") << ":1" << none << "no board"
                                  << "";
        QTest::newRow("a board that is no path") << "relay0:1" << none << "neither a path"
                                                 << "";
        QTest::newRow("a serial of 4 characters") << "hid=QAAM:1" << none << "5 characters"
                                                  << "";
        QTest::newRow("channel 0") << "hid:0" << none << "numbered from 1"
                                   << "";
        QTest::newRow("channel 256") << "hid:256" << none << "numbered from 1"
                                     << "";
        QTest::newRow("not a number") << "hid:one" << none << "not a number"
                                      << "";
        // Number functions such as strtol() accept a leading '+'. The mapping takes digits alone,
        // so that a channel has one spelling and repeats are easy to spot.
        QTest::newRow("a sign") << "hid:+1" << none << "not a number"
                                << "";
        QTest::newRow("empty channel") << "hid:1,,2" << none << "empty channel"
                                       << "";
        QTest::newRow("lone !") << "hid:!" << none << "empty channel"
                                << "";
        QTest::newRow("named twice") << "hid:1,2,1" << none << "given twice"
                                     << "";
        QTest::newRow("twice, once inverted") << "hid:1,!1" << none << "given twice"
                                              << "";
        QTest::newRow("nine channels") << "hid:1,2,3,4,5,6,7,8,9" << none << "more than 8"
                                       << "";
    }

    void relayMapping()
    {
        QFETCH(QString, text);
        QFETCH(int, by);
        QFETCH(QString, board);
        QFETCH(QString, channels);
        RelayMapping m;
        const Outcome p = parseRelayMapping(text.toStdString(), m);
        // A failing row has its word of the error in the board column, and no channel read before
        // the error may be left in m.
        if (by < 0) {
            QVERIFY(!p.ok());
            QVERIFY(m.channels.empty());
            const QString error = QString::fromStdString(p.why);
            QVERIFY2(error.contains(board), qPrintable(error));
            QVERIFY2(error.contains("expected <board>:<channel>[,<channel>...] with 1 to 8 channels"),
                qPrintable(error));
            return;
        }
        QVERIFY2(p.ok(), p.why.c_str());
        QCOMPARE(int(m.by), by);
        QCOMPARE(QString::fromStdString(m.board), board);
        QCOMPARE(QString::fromStdString(channelsText(m)), channels);
    }

    // Bit i of the value closes the i-th channel of the mapping, or opens
    // it where inverted.
    void relayStates_data()
    {
        QTest::addColumn<QString>("mapping");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("closed"); // per channel, D0 first
        QTest::newRow("D0 on") << "hid:1" << 1 << "1";
        QTest::newRow("only bit 0 counts") << "hid:1" << 0xfe << "0";
        QTest::newRow("inverted: on opens") << "hid:!1" << 1 << "0";
        QTest::newRow("inverted: off closes") << "hid:!1" << 0 << "1";
        // The first channel given is D0, whatever its number. Value 1 closes channel 3 and leaves
        // channel 1 open, hence "10".
        QTest::newRow("D0 first, whatever the numbers") << "hid:3,1" << 1 << "10";
        QTest::newRow("eight") << "hid:8,7,6,5,4,3,2,1" << 0x5a << "01011010";
        // The even channels are inverted, which are bits 1, 3, 5 and 7. 0x5a xor 0xaa is 0xf0, and
        // written with bit 0 first that is "00001111".
        QTest::newRow("eight, odd ones inverted") << "hid:1,!2,3,!4,5,!6,7,!8" << 0x5a << "00001111";
    }

    void relayStates()
    {
        QFETCH(QString, mapping);
        QFETCH(int, value);
        QFETCH(QString, closed);
        RelayMapping m;
        QVERIFY(parseRelayMapping(mapping.toStdString(), m).ok());
        QString got;
        // The namespace has to be spelled out. Inside the class the plain name finds the test slot
        // relayStates(), which takes no arguments and hides the library's function.
        for (bool c : inpout32::relayStates(m, uint8_t(value)))
            got += c ? '1' : '0';
        QCOMPARE(got, closed);
    }

    // Each family's bytes for a channel on and off.
    void relayCommands_data()
    {
        QTest::addColumn<QString>("family");
        QTest::addColumn<int>("channel");
        QTest::addColumn<bool>("on");
        QTest::addColumn<QByteArray>("bytes"); // hex
        // Nine bytes: a leading zero as the HID report number, then ff for on or fd for off, the
        // channel, and zeros up to the full length. The blank in the hex text sets the ninth byte
        // apart and is removed before the comparison.
        QTest::newRow("USBRelay 1 on") << "usbrelay" << 1 << true << QByteArray("00ff010000000000 00");
        QTest::newRow("USBRelay 8 off") << "usbrelay" << 8 << false << QByteArray("00fd080000000000 00");
        // Here the channel and the state share one byte after the report number: f1 for channel 1
        // on, plain 08 for channel 8 off.
        QTest::newRow("HIDRelay 1 on") << "hidrelay" << 1 << true << QByteArray("00f1");
        QTest::newRow("HIDRelay 8 off") << "hidrelay" << 8 << false << QByteArray("0008");
        // The last byte is the sum of the three before it: a0 + 01 + 01 is a2. A board can use it
        // to tell a damaged command.
        QTest::newRow("LCUS 1 on") << "lcus" << 1 << true << QByteArray("a00101a2");
        QTest::newRow("LCUS 1 off") << "lcus" << 1 << false << QByteArray("a00100a1");
        QTest::newRow("LCUS 4 on") << "lcus" << 4 << true << QByteArray("a00401a5");
        // The sum keeps its low byte only: a0 + 60 + 01 is 0x101, sent as 01.
        QTest::newRow("LCUS sum wraps") << "lcus" << 0x60 << true << QByteArray("a0600101");
    }

    void relayCommands()
    {
        QFETCH(QString, family);
        QFETCH(int, channel);
        QFETCH(bool, on);
        QFETCH(QByteArray, bytes);
        QByteArray got;
        // A generic lambda, as the three commands differ in length: 9, 2 and 4 bytes. The size is
        // passed along because some commands start with a zero byte, and a QByteArray made from
        // the pointer alone would end there.
        const auto add = [&got](const auto& a) {
            got = QByteArray(reinterpret_cast<const char*>(a.data()), qsizetype(a.size()));
        };
        if (family == "usbrelay")
            add(usbRelayCommand(unsigned(channel), on));
        else if (family == "hidrelay")
            add(hidRelayCommand(unsigned(channel), on));
        else
            add(lcusCommand(unsigned(channel), on));
        // toHex() writes lower-case digits without separators, so the rows have to use lower case
        // too.
        QCOMPARE(got.toHex(), bytes.replace(" ", ""));
    }

    // The kind comes from the USB id alone; the name gives USBRelay's count.
    void relayKinds_data()
    {
        QTest::addColumn<QByteArray>("uevent");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("channels"); // from the name, for USBRelay
        QTest::newRow("USBRelay2") << QByteArray(
            "HID_ID=0003:000016C0:000005DF\nHID_NAME=www.dcttech.com USBRelay2\nHID_UNIQ=\n")
                                   << int(RelayKind::UsbRelay) << 2;
        // Neither the order of the lines nor the case of the hex digits may matter.
        QTest::newRow("USBRelay8, lower-case hex")
            << QByteArray("HID_NAME=www.dcttech.com USBRelay8\nHID_ID=0003:000016c0:000005df\n")
            << int(RelayKind::UsbRelay) << 8;
        QTest::newRow("HIDRelay") << QByteArray("HID_ID=0003:00000519:00002018\nHID_NAME=HIDRelay\n")
                                  << int(RelayKind::HidRelay) << 0;
        // The count is read from the name even where the id gives no kind, so a count above 0 does
        // not prove that the device is a relay board. The id has to be asked first.
        QTest::newRow("a USBRelay name on another id is none")
            << QByteArray("HID_ID=0003:00001209:00000001\nHID_NAME=www.dcttech.com USBRelay4\n")
            << int(RelayKind::None) << 4;
        QTest::newRow("the V-USB id without a count")
            << QByteArray("HID_ID=0003:000016C0:000005DF\nHID_NAME=some gadget\n") << int(RelayKind::UsbRelay)
            << 0;
        // Counts go up to 8, one relay per bit of the byte. A larger digit gives 0, meaning
        // unknown, and is not cut down to 8.
        QTest::newRow("USBRelay9 gives no count")
            << QByteArray("HID_ID=0003:000016C0:000005DF\nHID_NAME=x USBRelay9\n") << int(RelayKind::UsbRelay)
            << 0;
        // A kind of -1 stands for a failed parse. The name is filled in all the same, which is why
        // the count is still 2.
        QTest::newRow("no HID_ID") << QByteArray("HID_NAME=www.dcttech.com USBRelay2\n") << -1 << 2;
        QTest::newRow("malformed HID_ID") << QByteArray("HID_ID=0003:16C0\n") << -1 << 0;
    }

    void relayKinds()
    {
        QFETCH(QByteArray, uevent);
        QFETCH(int, kind);
        QFETCH(int, channels);
        HidIdentity id;
        const bool parsed = parseHidUevent(uevent.toStdString(), id);
        // This needs RelayKind::None to be 0 or more, since a well-formed id of an unknown device
        // parses and must not look like the -1 of a failure.
        QCOMPARE(parsed, kind >= 0);
        if (parsed)
            QCOMPARE(int(hidKindOf(id.vendor, id.product)), kind);
        QCOMPARE(int(usbRelayChannels(id.name)), channels);
    }

    // A USBRelay board's answer: serial in bytes 1-5, the relays in byte 8.
    void usbRelayAnswer()
    {
        // Byte 0 is the report number, which shifts the serial to bytes 1 to 5. The last byte,
        // 0x05, has bits 0 and 2 set and comes back unchanged as the mask.
        const std::array<uint8_t, 9> report { 0, 'Q', 'A', 'A', 'M', 'Z', 0, 0, 0x05 };
        const UsbRelayState s = usbRelayState(report);
        QCOMPARE(QString::fromStdString(s.serial), QStringLiteral("QAAMZ"));
        QCOMPARE(int(s.mask), 0x05);
    }

    void choice()
    {
        // The rows come from choice_data(), further up.
        QFETCH(QString, settings);
        QFETCH(QString, chosen);
        const Choice c = choose(settingsFrom(settings));
        QVERIFY(c.conflict.empty());
        // There is one target per backend in the table, whichever is chosen, so an entry exists
        // for those that were not picked too.
        QCOMPARE(c.targets.size(), backends().size());
        // A null c.forced means auto, and forcedBy is read only when a backend is forced. The name
        // is turned into a std::string first so that the '+' joins text.
        const QString got = c.forced
            ? QString::fromStdString(std::string(c.forced->name) + " by " + c.forcedBy)
            : QStringLiteral("auto");
        QCOMPARE(got, chosen);
    }

    // The names and keys that settings, diagnostics and the tool spell come
    // from the table.
    void table()
    {
        // The same list stands in the messages of choiceConflict(), so a new backend changes the
        // expected text in both places.
        QCOMPARE(QString::fromStdString(backendChoices()),
            QStringLiteral("auto, ppdev, direct, virtual, gpio, relay or mqtt"));
        QStringList keys;
        // A variable's name is INPOUT32_ plus the key in capitals. The keys are compared in table
        // order, so adding, renaming or moving one means updating this string.
        for (const Key& k : allKeys())
            keys << QString::fromStdString(k.name + std::string("/") + variableOf(k.name));
        QCOMPARE(keys.join(' '),
            QStringLiteral("backend/INPOUT32_BACKEND virtual_file/INPOUT32_VIRTUAL_FILE gpio/INPOUT32_GPIO "
                           "gpio_hold/INPOUT32_GPIO_HOLD relay/INPOUT32_RELAY mqtt/INPOUT32_MQTT "
                           "mqtt_broker/INPOUT32_MQTT_BROKER mqtt_user/INPOUT32_MQTT_USER "
                           "mqtt_password/INPOUT32_MQTT_PASSWORD mqtt_cafile/INPOUT32_MQTT_CAFILE "
                           "trace/INPOUT32_TRACE bridge_topic/INPOUT32_BRIDGE_TOPIC "
                           "bridge_discovery/INPOUT32_BRIDGE_DISCOVERY"));
        // The order in which auto tries the backends. gpio, relay and mqtt are absent from it, as
        // under auto they are chosen by their mappings, which choice_data() covers.
        QStringList order;
        for (const Backend* b : autoOrder())
            order << b->name;
#if defined(__x86_64__) || defined(__i386__)
        // The expected order depends on the processor the test is built for: direct takes part on
        // x86 alone.
        QCOMPARE(order.join(' '), QStringLiteral("ppdev direct virtual"));
#else
        QCOMPARE(order.join(' '), QStringLiteral("ppdev virtual"));
#endif
    }
};

// The guiless main creates a QCoreApplication, so the tests run without a display. The .moc file
// has to be included after the class because a Q_OBJECT class defined in a .cpp file needs its
// generated code in the same unit.
QTEST_GUILESS_MAIN(TestPortRules)
#include "tst_port_rules.moc"
