"""Takes the README's screenshots of the page of `tavrel --web`, light, dark
and narrow (400 px, as on a phone): a short conversation with code and a
table, and a proposed edit waiting for its answer. Run from the repository:

    TAVREL_BUILD_DIR=$PWD/build /usr/bin/python3 e2e/web_screenshots.py docs/
"""
import os
import pathlib
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_terminal_client import Setup, chat_reply, message_reply, words  # noqa: E402
from test_web_client import Page, WebClient, new_browser  # noqa: E402

ANSWER = """`sorted` returns a new list; `list.sort` sorts in place:

```python
names = ["Bea", "al", "Cy"]
print(sorted(names, key=str.lower))  # ['al', 'Bea', 'Cy']
names.sort(reverse=True)
```

| Call | Returns | Changes `names` |
|---|---|---|
| `sorted(names)` | a new list | no |
| `names.sort()` | `None` | yes |
"""

CALC = "def add(a, b):\n    return a - b\n\n\ndef mul(a, b):\n    return a * b\n"


def tall(driver):
    """Room for the whole conversation above the waiting diff."""
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                           {"width": 1280, "height": 1180, "deviceScaleFactor": 1, "mobile": False})
    return driver


def main(out):
    out = pathlib.Path(out)
    out.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        setup = Setup(os.environ["TAVREL_BUILD_DIR"], tmp)
        web = None
        try:
            (setup.workspace / "calc.py").write_text(CALC)
            web = WebClient(setup)
            driver = tall(new_browser(tmp))
            page = Page(driver, web.url)
            setup.openai.script([chat_reply(*words(ANSWER)), message_reply("Sorting a list")])
            page.ask("How do I sort a list of names, ignoring case?")
            page.wait_text("#history .markdown pre code", r"sorted")
            page.idle()
            page.find("#search").send_keys("calc")
            page.wait_text("#hits li", r"calc")
            page.find("#select-spec").send_keys("calc.py:1-2")
            page.find("#select-set").click()
            page.wait_text("#selection li", r"calc\.py:1-2")
            setup.openai.script([chat_reply("def add(a, b):\n", "    return a + b\n"),
                                 message_reply("- `add` adds instead of subtracting."), message_reply("Fix the sign")])
            page.ask("/edit fix the sign")
            page.wait_text("#questions .question.diff", r"Accept")
            driver.save_screenshot(str(out / "web-light.png"))
            driver.quit()
            (tmp / "dark").mkdir()
            driver = tall(new_browser(tmp / "dark", dark=True))
            Page(driver, web.url).wait_text("#questions .question.diff", r"Accept")
            driver.save_screenshot(str(out / "web-dark.png"))
            driver.quit()
            (tmp / "narrow").mkdir()
            driver = new_browser(tmp / "narrow")
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                   {"width": 400, "height": 860, "deviceScaleFactor": 1, "mobile": False})
            Page(driver, web.url).wait_text("#questions .question.diff", r"Accept")
            driver.save_screenshot(str(out / "web-narrow.png"))
            driver.quit()
        finally:
            if web:
                web.close()
            setup.close()


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "docs")
