"""The include layering: the tree against floors.txt, and the checker against small trees."""
import os
import tempfile
import unittest

import check_includes

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

POLICY = """
floor base low/a low/b
pair low/b low/a
floor mid mid mid/testing
exception low/a mid/log.h
floor top top tools
kit tools/kit
"""


class TreeTest(unittest.TestCase):
    def test_the_tree_holds_its_layering(self):
        with open(os.path.join(HERE, "floors.txt"), encoding="utf-8") as f:
            policy = check_includes.read_policy(f.read())
        self.assertEqual(check_includes.check(ROOT, policy), [])

    def test_the_named_exception_is_the_only_one(self):
        with open(os.path.join(HERE, "floors.txt"), encoding="utf-8") as f:
            policy = check_includes.read_policy(f.read())
        self.assertEqual(policy.exceptions, {("core/aggregator", "log")})


class CheckerTest(unittest.TestCase):
    def problems(self, files):
        """The checker's findings on a tree of `files` ({path: text}) under POLICY."""
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                    f.write(text)
            return check_includes.check(root, check_includes.read_policy(POLICY))

    def test_cases(self):
        cases = [
            # (name, files, number of problems, text every problem holds)
            ("down a floor", {"mid/x.cpp": '#include "low/a/a.h"\n'}, 0, ""),
            ("own folder", {"low/a/x.cpp": '#include "low/a/y.h"\n'}, 0, ""),
            ("outside the tree", {"low/a/x.cpp": '#include "build_info.h"\n#include <map>\n'}, 0, ""),
            ("up a floor", {"low/a/x.cpp": '#include "mid/y.h"\n'}, 1, "x.cpp:1: low/a"),
            ("the named exception only", {"low/a/x.cpp": '#include "mid/log.h"\n#include "mid/z.h"\n'},
             1, "mid/z.h"),
            ("named pair", {"low/b/x.cpp": '#include "low/a/y.h"\n'}, 0, ""),
            ("pair in the other direction", {"low/a/x.cpp": '#include "low/b/y.h"\n'}, 1, "low/b/y.h"),
            ("same floor unnamed", {"top/x.cpp": '#include "tools/y.h"\n'}, 1, "tools/y.h"),
            ("a kit from a test", {"mid/x_test.cpp": '#include "tools/kit/k.h"\n'}, 0, ""),
            ("a kit from production code", {"mid/x.cpp": '#include "tools/kit/k.h"\n'}, 1, "tools/kit/k.h"),
            ("a testing folder from a test", {"low/a/test_support.cpp": '#include "mid/testing/k.h"\n'},
             0, ""),
            ("the tools floor uses kits", {"tools/x.cpp": '#include "tools/kit/k.h"\n'}, 0, ""),
            ("subfolder of a placed folder", {"low/a/sub/x.cpp": '#include "mid/y.h"\n'}, 1, "low/a"),
            ("folder on no floor", {"other/x.cpp": "int x;\n"}, 1, "on no floor"),
        ]
        for name, files, count, text in cases:
            with self.subTest(name):
                found = self.problems(files)
                self.assertEqual(len(found), count, found)
                for problem in found:
                    self.assertIn(text, problem)

    def test_policy_mistakes_are_refused(self):
        for text in ("floor a x\nfloor b x\n", "pair x y\n", "floor a x\npair x nowhere\n",
                     "flor a x\n"):
            with self.subTest(text):
                with self.assertRaises(ValueError):
                    check_includes.read_policy(text)


if __name__ == "__main__":
    unittest.main()
