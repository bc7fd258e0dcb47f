"""scripts/try-macros.py rewrites only the exact propagation shapes and leaves the rest."""
import importlib.util
import os
import unittest

SOURCE_DIR = os.environ.get("NTA_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..")
spec = importlib.util.spec_from_file_location("try_macros", os.path.join(SOURCE_DIR, "scripts", "try-macros.py"))
try_macros = importlib.util.module_from_spec(spec)
spec.loader.exec_module(try_macros)


class RewriteTest(unittest.TestCase):
    def test_rewritten_shapes(self):
        cases = [
            ("  if (!x) return Fail(x.error());", "  NTA_TRY(x);"),
            ("  if (!x) return std::unexpected(x.error());", "  NTA_TRY(x);"),
            ("if (!r.cfg) return Fail(r.cfg.error());  // keeps the comment", "NTA_TRY(r.cfg);  // keeps the comment"),
            ("if (!p->st) return Fail(p->st.error());", "NTA_TRY(p->st);"),
            ("  if (auto st = F(a, G(b)); !st) return Fail(st.error());", "  NTA_TRY(F(a, G(b)));"),
            ("if (Status st = obj.Load(\"a;b\"); !st) return std::unexpected(st.error());", 'NTA_TRY(obj.Load("a;b"));'),
            ("if (Result<std::vector<int>> v = F(); !v) return Fail(v.error());", "NTA_TRY(F());"),
            ("if (const auto& v = F(); !v) return Fail(v.error());", "NTA_TRY(F());"),
            ("  if (!x) {\n    return Fail(x.error());\n  }\n  use(*x);", "  NTA_TRY(x);\n  use(*x);"),
            ("  if (!x)\n    return Fail(x.error());\n  use(*x);", "  NTA_TRY(x);\n  use(*x);"),
            ("if (auto s = F(); !s) {\n  return std::unexpected(s.error());\n}", "NTA_TRY(F());"),
            ("if (auto s = F(); !s)\n  return Fail(s.error());", "NTA_TRY(F());"),
            # The body of an unbraced if stays one statement.
            ("if (a)\n  if (!x) return Fail(x.error());\nnext();", "if (a)\n  NTA_TRY(x);\nnext();"),
        ]
        for before, after in cases:
            with self.subTest(before=before):
                got, count = try_macros.rewrite(before)
                self.assertEqual(got, after)
                self.assertEqual(count, before.count("return"))

    def test_other_shapes_are_left_alone(self):
        cases = [
            "if (!x) return Fail(y.error());",  # another variable
            "if (!x) return Fail(Wrap(x.error(), \"reading\"));",  # a wrapped error
            "if (!x) return std::unexpected(std::move(x).error());",
            "if (!x()) return Fail(x().error());",  # a call in the test
            "if (!*x) return Fail(x->error());",
            "if (!x) return Fail(x.error());\nelse use(*x);",  # an else follows
            "if (!x) return Fail(x.error());\n// why\n  else use(*x);",
            "if (!x) {\n  LOG_INFO(\"failed\");\n  return Fail(x.error());\n}",  # another statement
            "if (!x) {\n  return Fail(x.error());\n} else {\n  use();\n}",
            "if (!x) {\n  // why\n  return Fail(x.error());\n}",
            "if (!x) {\n  return Fail(x.error());",  # the file ends inside
            "if (auto s = F(s); !s) return Fail(s.error());",  # its own name in the initialiser
            "if (auto s = F(); !t) return Fail(s.error());",
            "if (auto s = F(); !s) return Fail(s.error()); else g();",
            "if (auto s = F(\"x\" /* c */); !s) return Fail(s.error());",
            "if (auto s = F(R\"(;)\"); !s) return Fail(s.error());",
            "if (auto s = F(); !s && ok) return Fail(s.error());",
            "if (ok && !x) return Fail(x.error());",
            "#define T(e) \\\n  if (!e) return Fail(e.error()); \\\n  next",  # a macro's lines
            "#define CHECK(e) \\\n  if (!e) return Fail(e.error());",
            "} else if (!x) return Fail(x.error());",
            "  // if (!x) return Fail(x.error());",
        ]
        for text in cases:
            with self.subTest(text=text):
                self.assertEqual(try_macros.rewrite(text), (text, 0))

    def test_wrapped_returns_become_the_forms_with_context(self):
        rewritten = [
            ('  if (!x) return Fail(Wrap(x.error(), "reading {}", a));', '  NTA_TRY_WRAP(x, "reading {}", a);'),
            ('if (auto st = F(a, {b, c}); !st) return Fail(Wrap(st.error(), "x {}", f(1, 2)));  // c',
             'NTA_TRY_WRAP(F(a, {b, c}), "x {}", f(1, 2));  // c'),
            ('if (!x)\n  return std::unexpected(Wrap(x.error(), "a"));\nuse(*x);', 'NTA_TRY_WRAP(x, "a");\nuse(*x);'),
            ('if (!x) {\n  return Fail(Wrap(x.error(), "a {}", b));\n}', 'NTA_TRY_WRAP(x, "a {}", b);'),
            ('if (!x) return Fail(Wrap(x.error(), "a)"));', 'NTA_TRY_WRAP(x, "a)");'),
            # The lvalue stays in scope: its text may still be read.
            ('if (!x) return Fail(Wrap(x.error(), "{}", x.error().Code()));',
             'NTA_TRY_WRAP(x, "{}", x.error().Code());'),
            ("if (!x) return Fail(x.error());", "NTA_TRY(x);"),
        ]
        for before, after in rewritten:
            with self.subTest(before=before):
                self.assertEqual(try_macros.rewrite(before, wrap=True), (after, 1))
        left = [
            'if (auto st = T{a, b}.F(); !st) return Fail(Wrap(st.error(), "x"));',  # a comma the macro would split at
            'if (auto st = F<a, b>(); !st) return Fail(Wrap(st.error(), "x"));',
            'if (auto st = F(); !st) return Fail(Wrap(st.error(), "x {}", st.error().Text()));',  # its own variable
            'if (!x) return Fail(Wrap(x.error(), "a"), b);',
            'if (!x) return Fail(Wrap(x.error(), "a" /* c */));',
            'if (!x) return Fail(Wrap(y.error(), "a"));',
            'if (!x) return Fail(Wrap(x.error(), "a"));\nelse use(*x);',
            'if (!x) {\n  LOG_INFO("failed");\n  return Fail(Wrap(x.error(), "a"));\n}',
            'if (!x) return Wrap(x.error(), "a");',  # an Error, not a failed Result
            'if (!x) return Fail(Wrap(x.error(),\n    "a"));',  # the text on a line of its own
        ]
        for text in left:
            with self.subTest(text=text):
                self.assertEqual(try_macros.rewrite(text, wrap=True), (text, 0))
        # Without --wrap the wrapped shapes stay as they are.
        self.assertEqual(try_macros.rewrite(rewritten[0][0]), (rewritten[0][0], 0))

    def test_a_fail_of_its_own_keeps_the_fail_lines(self):
        # A reader's Fail(const Error&) adds a path: NTA_TRY would drop it.
        import tempfile
        root = tempfile.mkdtemp(prefix="try-macros-")
        self.addCleanup(__import__("shutil").rmtree, root)
        files = {
            "platform/error/error.h": "inline std::unexpected<Error> Fail(const Error& err) { return std::unexpected(err); }\n",
            "g/reader.h": '#include "platform/error/error.h"\n'
                          "struct Reader {\n  std::unexpected<FieldError> Fail(const Error& err) const;\n};\n",
            "g/reader_user.h": '#include "g/reader.h"\n',
            "g/a.cpp": '#include "reader_user.h"\n'
                       "  if (!x) return Fail(x.error());\n  if (!y) return std::unexpected(y.error());\n",
            "k/b.cpp": '#include "platform/error/error.h"\n  if (!x) return Fail(x.error());\n',
        }
        for rel, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        try_macros.main(["--root", root, os.path.join(root, "g"), os.path.join(root, "k")])
        with open(os.path.join(root, "g/a.cpp")) as f:
            self.assertEqual(f.read(), '#include "reader_user.h"\n  if (!x) return Fail(x.error());\n  NTA_TRY(y);\n')
        with open(os.path.join(root, "k/b.cpp")) as f:
            self.assertEqual(f.read(), '#include "platform/error/error.h"\n  NTA_TRY(x);\n')
        self.assertEqual(try_macros.rewrite("if (!x) {\n  return Fail(x.error());\n}", own_fail=True),
                         ("if (!x) {\n  return Fail(x.error());\n}", 0))

    def test_files_and_excludes(self):
        import tempfile
        root = tempfile.mkdtemp(prefix="try-macros-")
        self.addCleanup(__import__("shutil").rmtree, root)
        for rel in ("a/x.cpp", "a/skip/y.cpp", "a/z.txt"):
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write("Status F() {\n  auto x = G();\n  if (!x) return Fail(x.error());\n  return {};\n}\n")
        self.assertEqual(try_macros.main(["--exclude", os.path.join(root, "a/skip"), os.path.join(root, "a")]), 0)
        with open(os.path.join(root, "a/x.cpp")) as f:
            self.assertEqual(f.read(), "Status F() {\n  auto x = G();\n  NTA_TRY(x);\n  return {};\n}\n")
        for rel in ("a/skip/y.cpp", "a/z.txt"):
            with open(os.path.join(root, rel)) as f:
                self.assertIn("return Fail(x.error());", f.read(), rel)


if __name__ == "__main__":
    unittest.main()
