"""The README's example: each of its python blocks runs as a doctest, so the
calls it shows and their output stay true."""
import doctest
import io
import os
import re

from conftest import ROOT


def test_the_readme_examples_give_the_output_they_show():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as readme:
        blocks = re.findall(r"^```python\n(.*?)^```", readme.read(), re.S | re.M)
    assert blocks
    for k, block in enumerate(blocks):
        test = doctest.DocTestParser().get_doctest(block, {}, f"README.md, python block {k}",
                                                   "README.md", 0)
        assert test.examples
        report = io.StringIO()
        assert doctest.DocTestRunner().run(test, out=report.write).failed == 0, report.getvalue()
