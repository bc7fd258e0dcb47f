"""The painless interpreter follows Java's and painless's rules where scripts can tell."""

import math
import unittest

import painless as p


def run(source, **variables):
    script = p.Script(source, tuple(variables))
    return script.run(*variables.values())


class ValuesAndOperators(unittest.TestCase):
    def test_expressions(self):
        cases = [
            # Java numeric promotion, wrap-around and integer division.
            ("int x = 2147483647; x + 1", -2147483648),
            ("long x = 2147483647L; x + 1", 2147483648),
            ("Long.MAX_VALUE + 1", -2 ** 63),
            ("7 / 2", 3), ("-7 / 2", -3), ("-7 % 3", -1), ("7.0 / 2", 3.5), ("7 / 2.0", 3.5),
            ("int i = 5; i /= 2; i", 2), ("int i = 5; i += 1.7; i", 6),
            ("1 << 33", 2), ("1L << 33", 2 ** 33), ("-1 >>> 28", 15),
            ("(int) 3.9", 3), ("(int) -3.9", -3), ("(long) 1e19", 2 ** 63 - 1), ("(byte) 200", -56),
            # Text concatenation with Java's number forms.
            ("'a' + 7.0", "a7.0"), ("'' + 1.0E7", "1.0E7"), ("'' + 10000000.0", "1.0E7"),
            ("'' + 0.001", "0.001"), ("'' + 0.0001", "1.0E-4"), ("'' + 123456.789", "123456.789"),
            ("'' + 1 + 2", "12"), ("1 + 2 + ''", "3"), ("'' + null", "null"), ("'' + true", "true"),
            ("'' + (float) 0.1", "0.1"), ("'' + 100L", "100"), ("\"x\" + [1, 2]", "x[1, 2]"),
            ("'' + Double.POSITIVE_INFINITY", "Infinity"), ("'' + (0.0 / 0.0)", "NaN"),
            ("String.valueOf(5) + String.valueOf(2.5)", "52.5"),
            # Equality is equals(); numbers compare across types.
            ("1 == 1L", True), ("1 == 1.0", True), ("'a' == 'a'", True), ("[1, 2] == [1, 2]", True),
            ("['a': 1] == ['a': 1]", True), ("null == null", True), ("1 != 2", True),
            ("'a' === 'a'", True),
            # Conditionals, elvis, null-safe access, instanceof, casts.
            ("def x = null; x ?: 'd'", "d"), ("def x = null; x?.size()", None),
            ("def m = ['a': 1]; m?.a", 1), ("5 > 3 ? 'y' : 'n'", "y"),
            ("def x = 1; x instanceof Integer", True), ("def x = 1L; x instanceof Integer", False),
            ("[:] instanceof Map", True), ("[] instanceof List", True), ("'s' instanceof String", True),
            ("Math.max(1, 2.5)", 2.5), ("Math.abs(-3)", 3), ("Math.floor(2.7)", 2.0), ("Math.round(2.5)", 3),
            ("Math.sqrt(16)", 4.0), ("Math.pow(2, 10)", 1024.0), ("Integer.parseInt('42') + 1", 43),
            ("Double.parseDouble('1.5') * 2", 3.0), ("'Hello'.toLowerCase().substring(1, 3)", "el"),
            ("'a,b'.indexOf(',')", 1), ("'abc'.startsWith('ab') && 'abc'.endsWith('c')", True),
            ("'abc'.length()", 3), ("'b'.compareTo('a')", 1),
        ]
        for source, want in cases:
            with self.subTest(source=source):
                got = run(source)
                self.assertEqual(got, want)
                if isinstance(want, (int, float)) and not isinstance(want, bool):
                    self.assertIs(isinstance(got, float), isinstance(want, float))

    def test_number_types_are_kept(self):
        self.assertIs(type(run("1 + 1")), int)
        self.assertIs(type(run("1 + 1L")), p.Long)
        self.assertIs(type(run("1L * 2.0")), float)
        self.assertIs(type(run("(float) 1 + 1")), p.Float)
        self.assertEqual(run("(double) (float) 0.1"), 0.10000000149011612)

    def test_statements_and_scopes(self):
        cases = [
            ("int s = 0; for (int i = 0; i < 10; ++i) { if (i == 3) continue; if (i == 8) break; s += i } s", 25),
            ("def s = 0; for (def v : [1, 2, 3]) { s += v } return s", 6),
            ("def s = 0; for (v in [1, 2, 3]) { s += v * v } s", 14),
            ("int i = 0; while (i < 5) { i++ } i", 5),
            ("int i = 0; do { i += 2 } while (i < 7); i", 8),
            ("def x = 5; x++; ++x; x--; x", 6),
            ("def a = new int[3]; a[0] = 7; a[2] = a[0] * 2; a.length + a[2]", 17),
            ("double[] d = new double[2]; d[1] = 3; d[1]", 3.0),
            ("String[] s = new String[] {'a', 'b'}; s[1]", "b"),
            ("def m = [:]; m.a = 1; m['b'] = 2; m.a += 5; m.a + m.b", 8),
            ("def m = ['k': [1, 2]]; m.k.add(3); m.k.size()", 3),
            ("def l = [3, 1, 2]; l.sort(); l", [1, 2, 3]),
            ("Map m = new HashMap(); m.put('x', 1); m.getOrDefault('y', 5) + m.get('x')", 6),
            ("def t = 0; for (e in ['a': 1, 'b': 2].entrySet()) { t += e.getValue() + e.value } t", 6),
            ("def s = new HashSet(); s.add('b'); s.add('a'); s.add('a'); s.size()", 2),
            ("List l = new ArrayList(); l.add('x'); l.add(0, 'y'); l[0] + l.get(1)", "yx"),
            ("def l = [1, 2, 3]; l[-1]", 3),
            ("if (false) { return 1 } else if (true) { return 2 } 3", 2),
            ("def x; x", None),
            ("return", None),
        ]
        for source, want in cases:
            with self.subTest(source=source):
                self.assertEqual(run(source), want)

    def test_variables_and_params(self):
        params = p.from_json({"small": 5, "big": 2 ** 40, "f": 1.5, "list": [1, 2], "m": {"a": "b"}})
        self.assertIs(type(params["small"]), int)
        self.assertIs(type(params["big"]), p.Long)
        self.assertEqual(run("params.small + params.big + params.list[1] + params.m.a.length()",
                             params=params), 5 + 2 ** 40 + 2 + 1)
        state = p.JMap()
        run("state.counts = [:]; state.counts['x'] = state.counts.getOrDefault('x', 0) + 1", state=state)
        self.assertEqual(state["counts"], {"x": 1})

    def test_hash_order_is_javas(self):
        # HashMap iterates by hash bucket: stable, not insertion order.
        keys = run("def m = [:]; for (int i = 0; i < 20; i++) { m['k' + i] = i } "
                   "def out = []; for (k in m.keySet()) { out.add(k) } out")
        self.assertEqual(sorted(keys), sorted("k%d" % i for i in range(20)))
        self.assertNotEqual(keys, ["k%d" % i for i in range(20)])
        self.assertEqual(keys[:8], ["k0", "k1", "k2", "k3", "k4", "k5", "k11", "k6"])
        # Java's own order for these keys ("b" hashes to 98, "a" to 97, "Aa" and "BB" collide).
        self.assertEqual(run("def m = [:]; m.b = 1; m.a = 2; m.BB = 3; m.Aa = 4; '' + m"), "{BB=3, Aa=4, a=2, b=1}")
        self.assertEqual(list(p.to_json(run("def m = new LinkedHashMap(); m.b = 1; m.a = 2; m"))), ["b", "a"])
        self.assertEqual(list(p.to_json(run("def m = new TreeMap(); m.b = 1; m.a = 2; m"))), ["a", "b"])

    def test_answers_in_json(self):
        value = run("['inf': Double.POSITIVE_INFINITY, 'ninf': Double.NEGATIVE_INFINITY, 'nan': 0.0 / 0.0, "
                    "'set': new HashSet([2, 1]), 'l': 5L, 'd': 7.0, 'f': (float) 0.1]")
        self.assertEqual(p.to_json(value), {"inf": "Infinity", "ninf": "-Infinity", "nan": "NaN",
                                            "set": [1, 2], "l": 5, "d": 7.0, "f": 0.1})
        d = p.JDate(1704164645678)
        self.assertEqual(p.to_json(d), "2024-01-02T03:04:05.678Z")
        self.assertEqual(p.jstr(p.JDate(1704164640000)), "2024-01-02T03:04Z")
        self.assertEqual(p.jstr(p.JDate(1704164645000)), "2024-01-02T03:04:05Z")

    def test_date_values(self):
        d = p.JDate(1704164645678)
        later = p.JDate(1704164645679)
        cases = [
            ("d.toInstant().toEpochMilli()", 1704164645678), ("d.getMillis()", 1704164645678),
            ("d.toEpochSecond()", 1704164645), ("d.isBefore(e)", True), ("d.isAfter(e)", False),
            ("d.compareTo(e)", -1), ("d.toString()", "2024-01-02T03:04:05.678Z"), ("d.getYear()", 2024),
            ("d.millis", 1704164645678),
        ]
        for source, want in cases:
            with self.subTest(source=source):
                self.assertEqual(run(source, d=d, e=later), want)


class Refusals(unittest.TestCase):
    def assertRefused(self, source, runtime, java_type, message_part):
        with self.assertRaises(p.PainlessError) as cm:
            run(source)
        err = cm.exception
        self.assertEqual(err.runtime, runtime, err.message)
        self.assertEqual(err.java_type, java_type)
        self.assertIn(message_part, err.message)
        body = err.body()
        self.assertEqual(body["type"], "script_exception")
        self.assertEqual(body["reason"], "runtime error" if runtime else "compile error")
        self.assertEqual(body["caused_by"], {"type": java_type, "reason": err.message})
        self.assertEqual(body["script"], source)
        self.assertTrue(body["script_stack"][1].endswith("^---- HERE"))

    def test_compile_errors(self):
        cases = [
            ("[1].stream().map(x -> x)", "lambdas"),
            ("def f(int x) { return x } f(1)", "functions"),
            ("String::valueOf", "method references"),
            ("'a' ==~ /a/", "regexes"),
            ("try { 1 } catch (Exception e) { 2 }", "[try]"),
            ("throw new IllegalArgumentException()", "[throw]"),
            ("foo.bar", "cannot resolve symbol [foo]"),
            ("new Foo()", "cannot resolve type [Foo]"),
            ("Math.frobnicate(1)", "unknown static method [frobnicate]"),
            ("Double.NOPE", "unknown static field [NOPE]"),
            ("int x = 1 int y = 2", "unexpected token"),
            ("def x = 1; def x = 2", "already defined"),
            ("break", "outside of a loop"),
            ("'unterminated", "unterminated string"),
            ("2147483648", "invalid int constant"),
        ]
        for source, part in cases:
            with self.subTest(source=source):
                self.assertRefused(source, False, "illegal_argument_exception", part)

    def test_runtime_errors(self):
        cases = [
            ("1 / 0", "arithmetic_exception", "/ by zero"),
            ("5L % 0", "arithmetic_exception", "/ by zero"),
            ("while (true) {}", "painless_error",
             "The maximum number of statements that can be executed in a loop has been reached."),
            ("def m = [:]; m.foo()", "illegal_argument_exception", "dynamic method [java.util.HashMap, foo/0] not found"),
            ("def x = null; x.size()", "null_pointer_exception", "size"),
            ("def l = [1]; l[3]", "index_out_of_bounds_exception", "Index 3 out of bounds for length 1"),
            ("'a' - 1", "class_cast_exception", "Cannot apply [-]"),
            ("if (1) { 2 }", "class_cast_exception", "Cannot cast java.lang.Integer to java.lang.Boolean"),
        ]
        for source, java_type, part in cases:
            with self.subTest(source=source):
                self.assertRefused(source, True, java_type, part)

    def test_loop_limit_counts_statements(self):
        # Just under the limit passes: 999,999 iterations of a one-statement body.
        self.assertEqual(run("int n = 0; for (int i = 0; i < 999999; ++i) { n++ } n"), 999999)
        with self.assertRaises(p.PainlessError):
            run("int n = 0; for (int i = 0; i < 500001; ++i) { n++; n++ } n")


if __name__ == "__main__":
    unittest.main()
