"""What a server can throw at the real tarnwick-setup: a gzip bomb, a body
without end and 15 MiB of literals and tabs that end badly, at the document
addresses and at the model list, and document values that must not be taken.
The run must end in that stage's fallback or question, each request (its
reading included) within the 8-second limit, the wizard's peak memory (the
child's rusage) under 64 MiB, nothing printed, exit status 0."""

import time
import unittest

import expected as E
import sandbox
import test_scenarios as S

LIMIT = 8.0  # seconds per request
MARGIN = 2.0  # for a loaded machine
PEAK_KIB = 64 * 1024
TOO_LARGE = "访问 %s/v1/models 失败：响应内容过大（超过 16 MiB）" % sandbox.SERVICE_URL
GARBLED = "接口返回数据异常"


def setUpModule():
    S.setUpModule()


def tearDownModule():
    S.tearDownModule()


class Hostile(S.Scenario):
    def run_measured(self, answers):
        self.box.answers(answers)
        status, out, err, peak = self.box.run_measured()
        self.assertEqual(status, 0, err.decode(errors="replace"))
        self.assertEqual(out, b"", "the wizard printed to standard output")
        self.assertEqual(err, b"", "the wizard printed to standard error")
        self.assertEqual(self.box.remaining_answers(), [], "scripted answers left unused")
        self.assertLess(peak, PEAK_KIB, "peak resident set %d KiB" % peak)
        return [S.shown(r) for r in self.box.dialogs()]

    def connections(self, *servers):
        """(start, end) in seconds of each connection to these servers, in order."""
        return sorted((s / 1e9, e / 1e9) for name, s, e in self.state.timings if name in servers)

    def assert_bounded(self, spans, count, total):
        self.assertEqual(len(spans), count, spans)
        for start, end in spans:
            self.assertLess(end - start, LIMIT + MARGIN, spans)
        self.assertLess(spans[-1][1] - spans[0][0], total + MARGIN, spans)

    def test_hostile_documents_fall_back_to_the_built_in_address(self):
        for kind in (sandbox.GZIP_BOMB, sandbox.ENDLESS, sandbox.TABBED):
            with self.subTest(kind):
                S.SERVERS.reset()
                self.state = S.SERVERS.state
                open(self.box.path("log", "dialogs.jsonl"), "w").close()
                self.state.documents = {"cdn": kind, "raw": kind}
                got = self.run_measured([S.OK, S.CANCEL, S.say(S.KEY), S.CANCEL])
                self.assertEqual(got, [E.WELCOME, E.KEY_HINT, E.KEY_ENTRY, E.VALIDATING,
                                       E.model_list(S.ALL_MODELS),
                                       E.failure("获取模型列表失败", "dialog canceled")])
                self.assert_bounded(self.connections("cdn", "raw"), 2, 2 * LIMIT)
                # Reading the second answer is done by the time the key goes out.
                documents = self.connections("cdn", "raw")
                self.assertLess(self.connections("service")[0][0] - documents[0][0],
                                2 * LIMIT + MARGIN)
                models = [r for r in self.state.requests if r[0] == "service"]
                self.assertEqual(len(models), 2)
                self.assert_nothing_written()

    def test_hostile_model_lists_end_in_the_retry_question(self):
        for kind, why in ((sandbox.GZIP_BOMB, TOO_LARGE), (sandbox.ENDLESS, TOO_LARGE),
                          (sandbox.TABBED, GARBLED)):
            with self.subTest(kind):
                S.SERVERS.reset()
                self.state = S.SERVERS.state
                open(self.box.path("log", "dialogs.jsonl"), "w").close()
                self.state.models_hostile = kind
                got = self.run_measured([S.OK, S.CANCEL, S.say(S.KEY), S.CANCEL])
                ended = time.monotonic_ns() / 1e9
                self.assertEqual(got, [E.WELCOME, E.KEY_HINT, E.KEY_ENTRY, E.VALIDATING,
                                       E.retry(why)])
                # Three attempts and three pauses of 1.5 s: 28.5 s at most.
                spans = self.connections("service")
                self.assert_bounded(spans, 3, 3 * LIMIT + 2 * 1.5)
                # Each answer is read before the pause and the next attempt;
                # the last before the run ends.
                for (start, _), (after, _) in zip(spans, spans[1:]):
                    self.assertLess(after - start, LIMIT + 1.5 + MARGIN, spans)
                self.assertLess(ended - spans[-1][0], LIMIT + MARGIN, spans)
                self.assert_nothing_written()

    def test_document_values_that_must_not_be_taken(self):
        # This build's own address is plain http, so http is allowed here;
        # an https build refuses it too (tests/apiclient_test.cc).
        moved = sandbox.MOVED_SERVICE_URL
        values = {
            "ftp": '"ftp://%s"' % moved[len("http://"):],
            "a NUL": '"%s\\u0000"' % moved,
            "a space": '"%s "' % moved,
            "a line break": '"%s\\n/x"' % moved,
            "a number": "47807",
            "true": "true",
            "an object": '{"url": "%s"}' % moved,
        }
        for name, value in values.items():
            with self.subTest(name):
                S.SERVERS.reset()
                self.state = S.SERVERS.state
                open(self.box.path("log", "dialogs.jsonl"), "w").close()
                document = (200, '{"api_base_url": %s}' % value)
                self.state.documents = {"cdn": document, "raw": document}
                got = self.run_measured([S.OK, S.CANCEL, S.say(S.KEY), S.CANCEL])
                self.assertEqual(got[-2:], [E.model_list(S.ALL_MODELS),
                                            E.failure("获取模型列表失败", "dialog canceled")])
                self.assertEqual([r[0] for r in self.state.requests],
                                 ["cdn", "raw", "service", "service"])
                self.assert_nothing_written()


if __name__ == "__main__":
    unittest.main()
