# SPDX-License-Identifier: MIT
"""The relay judge's own rules: how a mapping reads, what a value makes of
a board's relays, and the verdict on made-up records of calls, worked out
by hand for each row. python3 -m unittest test_relay_checks"""
import sys
import unittest

sys.dont_write_bytecode = True
from relay_checks import RelayJudge, apply, expected_mask, parse_mapping  # noqa: E402

BOARDS = ["QAAMZ usbrelay 16c0:05df hidraw0 2 www.dcttech.com_USBRelay2",
          "R8X0P usbrelay 16c0:05df hidraw1 8 www.dcttech.com_USBRelay8",
          "hidrelay hidrelay 0519:2018 hidraw2 8 HIDRelay",
          "DCY01 decoy 1209:0001 hidraw3 4 www.dcttech.com_USBRelay4"]
ON1, OFF2 = "set feature:0 00ff01" + "0" * 12, "set feature:0 00fd02" + "0" * 12


def session(log):
    """A board's log of one call: opened, LOG, closed."""
    ident = log[0].split()[0]
    return [f"{ident} open"] + log + [f"{ident} close"]


def verdict(calls, logs, states=None, boards=BOARDS):
    """The failures of one dump of CALLS ("label pid ms mapping values"),
    with LOGS and STATES {id: "mask open"} (others "0x00 0")."""
    judge = RelayJudge(lambda *_: None, log=lambda _: None)
    judge.marker("BOARDS", "")
    for b in boards:
        judge.marker("BOARD", b)
    for c in calls:
        judge.marker("CALLS", c)
    judge.marker("RELAYS", "dump")
    for b in boards:
        ident = b.split()[0]
        judge.text(f"state {ident} {(states or {}).get(ident, '0x00 0')}")
    for line in logs:
        judge.text("log " + line)
    judge.marker("RELAYSEND", "dump")
    return judge.failures


class Mapping(unittest.TestCase):
    def test_parses(self):
        rows = [
            ("one channel", "/dev/hidraw1:1", ("/dev/hidraw1", [(1, False)])),
            ("D0 first", "hid:3,1,2", ("hid", [(3, False), (1, False), (2, False)])),
            ("inverted", "hid=QAAMZ:!2,1", ("hid=QAAMZ", [(2, True), (1, False)])),
            ("board up to the last colon", "/dev/serial/by-id/usb-1a86:7523-if00:4",
             ("/dev/serial/by-id/usb-1a86:7523-if00", [(4, False)])),
            ("eight channels", "hid:8,7,6,5,4,3,2,1", ("hid", [(c, False) for c in range(8, 0, -1)])),
        ]
        for name, text, want in rows:
            with self.subTest(name):
                self.assertEqual(parse_mapping(text), want)

    def test_does_not_parse(self):
        rows = [("no board", ":1"), ("no colon", "hid"), ("channel 0", "hid:0"),
                ("not a number", "hid:one"), ("empty channel", "hid:1,,2"),
                ("named twice", "hid:1,!1"), ("nine channels", "hid:1,2,3,4,5,6,7,8,1"),
                ("nine distinct", "hid:1,2,3,4,5,6,7,8,9"), ("sign", "hid:+1")]
        for name, text in rows:
            with self.subTest(name):
                self.assertIsNone(parse_mapping(text))


class Masks(unittest.TestCase):
    def test_expected_mask(self):
        rows = [
            ("D0 on channel 1", "hid:1", 0x01, 0x00, 0x01),
            ("D0 off", "hid:1", 0x00, 0x01, 0x00),
            ("only D0 counts", "hid:1", 0xfe, 0x00, 0x00),
            ("D0 first, D1 second", "hid:3,1", 0x01, 0x00, 0x04),
            ("D1 on the second channel", "hid:3,1", 0x02, 0x00, 0x01),
            ("inverted", "hid:!2", 0x01, 0x02, 0x00),
            ("inverted off is on", "hid:!2", 0x00, 0x00, 0x02),
            ("unmapped kept on", "hid:1", 0x00, 0x80, 0x80),
            ("unmapped kept off", "hid:8", 0x01, 0x00, 0x80),
            ("eight reversed", "hid:8,7,6,5,4,3,2,1", 0x01, 0x00, 0x80),
        ]
        for name, text, value, before, want in rows:
            with self.subTest(name):
                self.assertEqual(expected_mask(parse_mapping(text)[1], value, before), want)

    def test_board_protocols(self):
        rows = [
            ("FF on", "usbrelay", 2, 0x00, [0xFF, 2], 0x02),
            ("FD off", "usbrelay", 2, 0x03, [0xFD, 1], 0x02),
            ("FF beyond the count", "usbrelay", 2, 0x00, [0xFF, 3], 0x00),
            ("FE all on", "usbrelay", 8, 0x00, [0xFE], 0xFF),
            ("FC all off", "usbrelay", 8, 0xFF, [0xFC], 0x00),
            ("F1 on", "hidrelay", 8, 0x00, [0xF1], 0x01),
            ("F8 on", "hidrelay", 8, 0x00, [0xF8], 0x80),
            ("01 off", "hidrelay", 8, 0x03, [0x01], 0x02),
            ("F9 all on", "hidrelay", 8, 0x00, [0xF9], 0xFF),
            ("09 all off", "hidrelay", 8, 0xFF, [0x09], 0x00),
            ("F0 is no channel", "hidrelay", 8, 0x00, [0xF0], 0x00),
        ]
        for name, kind, channels, before, payload, want in rows:
            with self.subTest(name):
                self.assertEqual(apply(kind, channels, before, bytes(payload)), want)


class Calls(unittest.TestCase):
    found = session(["R8X0P get feature:0"]) + session(["QAAMZ get feature:0", f"QAAMZ {ON1}"])

    def test_verdicts(self):
        rows = [
            # name, calls, logs, states, passes
            ("by serial, D0 on", ["c 1 0.5 hid=QAAMZ:1 1"], self.found, {"QAAMZ": "0x01 0"}, True),
            ("the wrong relay", ["c 1 0.5 hid=QAAMZ:1 1"], self.found, {"QAAMZ": "0x02 0"}, False),
            ("nothing landed", ["c 1 0.5 hid=QAAMZ:1 1"], self.found, {}, False),
            ("another board got a command", ["c 1 0.5 hid=QAAMZ:1 1"],
             self.found + session([f"R8X0P {OFF2}"]), {"QAAMZ": "0x01 0"}, False),
            ("node left open", ["c 1 0.5 hid=QAAMZ:1 1"], self.found[:-1], {"QAAMZ": "0x01 1"}, False),
            ("a slow call", ["c 1 150 hid=QAAMZ:1 1"], self.found, {"QAAMZ": "0x01 0"}, False),
            ("a short report", ["c 1 0.5 hid=QAAMZ:1 1"], session(["QAAMZ set feature:0 00ff01"]),
             {"QAAMZ": "0x01 0"}, False),
            ("nothing sent", ["c 1 0.3 nosuch:1 -"], session(["QAAMZ get feature:0"]), {}, True),
            ("sent where nothing may be", ["c 1 0.3 hid:1 -"], session([f"QAAMZ {ON1}"]),
             {"QAAMZ": "0x01 0"}, False),
            ("by path, output board, inverted", ["c 1 0.4 /dev/hidraw2:!1,2 2"],
             session(["hidrelay out output:0 00f1", "hidrelay out output:0 00f2"]), {"hidrelay": "0x03 0"}, True),
            ("inversion lost", ["c 1 0.4 /dev/hidraw2:!1,2 2"],
             session(["hidrelay out output:0 0001", "hidrelay out output:0 00f2"]), {"hidrelay": "0x02 0"}, False),
            ("hid among several boards", ["c 1 0.4 hid:1 1"], self.found, {"QAAMZ": "0x01 0"}, False),
            ("the decoy is no relay board", ["c 1 0.4 hid=DCY01:1 1"],
             session([f"DCY01 {ON1}"]), {"DCY01": "0x01 0"}, False),
            ("two writers, one's last value", ["race 1 3 hid=R8X0P:1,2 1,2,1", "race 2 3 hid=R8X0P:1,2 2,1,2"],
             [f"R8X0P {ON1}", f"R8X0P {OFF2}"], {"R8X0P": "0x02 0"}, True),
            ("two writers, neither's last value", ["race 1 3 hid=R8X0P:1,2 1,2,1", "race 2 3 hid=R8X0P:1,2 2,1,2"],
             [f"R8X0P {ON1}"], {"R8X0P": "0x03 0"}, False),
        ]
        for name, calls, logs, states, passes in rows:
            with self.subTest(name):
                failures = verdict(calls, logs, states)
                self.assertEqual(failures == [], passes, failures)


if __name__ == "__main__":
    unittest.main()
