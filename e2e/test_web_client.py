"""tavrel --web end to end: the real server with the OpenAI stand-in behind
it, the client serving its page, and the page in headless Chromium (Debian's
chromium and chromium-driver, driven by python3-selenium)."""
import http.client
import http.server
import os
import re
import subprocess
import threading
import time
import urllib.error
import urllib.request

import pytest

from test_terminal_client import CONFIG, Setup, chat_reply  # noqa: F401  (CONFIG: the /makefile command)

webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

WAIT = 30.0
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"


class WebClient:
    """tavrel --web for the setup's workspace; `url` is the address it prints."""

    def __init__(self, setup, *extra, env=None):
        self.process = subprocess.Popen(setup.client_args("--web", *extra), env={**setup.client_env, **(env or {})},
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.url = None
        deadline = time.monotonic() + WAIT
        lines = []
        while time.monotonic() < deadline:
            line = self.process.stdout.readline()
            if not line:
                break
            lines.append(line)
            m = re.search(r"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))", line)
            if m:
                self.url, self.port, self.token = m.group(1), int(m.group(2)), m.group(3)
                break
        if self.url is None:
            self.close()
            raise AssertionError("tavrel --web printed no address:\n" + "".join(lines) + self.process.stderr.read())

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


def new_browser(tmp_path, dark=False):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,900", f"--user-data-dir={tmp_path / 'chromium'}"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
    if dark:
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                               {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    return driver


def wait_until(what, check, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while True:
        try:
            result = check()
        except Exception:  # an element not there yet, or replaced while read
            result = None
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


class Page:
    def __init__(self, driver, url):
        self.driver = driver
        driver.get(url)
        wait_until("the page to connect", lambda: self.text("#connection") == "connected")
        wait_until("the first state", lambda: self.driver.execute_script("return document.querySelector('#send') && "
                                                                        "!document.querySelector('#send').disabled"))

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def text(self, css):
        return self.find(css).text

    def ask(self, text):
        box = self.find("#input")
        box.send_keys(text)
        box.send_keys(Keys.ENTER)

    def wait_text(self, css, pattern, timeout=WAIT):
        return wait_until(f"{pattern!r} in {css}",
                          lambda: next((e for e in self.all(css) if re.search(pattern, e.text)), None), timeout)

    def idle(self):
        wait_until("an idle session", lambda: not self.driver.execute_script(
            "return document.body.classList.contains('busy')"))

    def click(self, element):
        # The entries' actions show on hover; a click from script needs none.
        self.driver.execute_script("arguments[0].click()", element)

    def entry(self, pattern):
        """The history entry whose text matches."""
        return self.wait_text("#history .entry", pattern)

    def keys(self, *keys):
        ActionChains(self.driver).send_keys(*keys).perform()


@pytest.fixture
def setup(build_dir, tmp_path):
    s = Setup(build_dir, tmp_path)
    yield s
    s.close()


@pytest.fixture
def web(setup):
    w = WebClient(setup)
    yield w
    assert w.close() == 0, w.process.stderr.read()


@pytest.fixture
def page(web, tmp_path):
    driver = new_browser(tmp_path)
    try:
        yield Page(driver, web.url)
    finally:
        driver.quit()


def test_page_opens_and_the_answer_renders_as_it_streams(setup, web, page):
    assert str(setup.workspace) in page.text("#where")
    setup.openai.script([chat_reply("Use ", "`print`:\n\n", "```python\nprint('hello')\n```\n", pause=0.8)])
    page.ask("How do I print?")
    page.wait_text("#history .user-input", r"^How do I print\?$")
    # Seen while the answer is still being written: the first pieces alone.
    page.wait_text("#history .markdown", r"Use")
    assert "hello" not in page.text("#history")
    code = page.wait_text("#history .markdown pre code", r"print\('hello'\)")
    # Highlighted: the code is split into the highlighter's spans.
    assert "hljs" in code.get_attribute("class")
    assert code.find_elements(By.CSS_SELECTOR, "span.hljs-string")
    page.idle()
    # Slash commands complete in the input box.
    page.find("#input").send_keys("/makef")
    page.find("#input").send_keys(Keys.TAB)
    assert page.find("#input").get_attribute("value") == "/makefile "


def test_edit_of_a_selection_shows_the_diff_and_accept_writes_it(setup, page):
    (setup.workspace / "calc.py").write_text("def add(a, b):\n    return a - b\n\nprint(add(1, 2))\n")
    page.find("#select-spec").send_keys("calc.py:1-2")
    page.find("#select-set").click()
    page.wait_text("#selection li", r"^calc\.py:1-2$")
    setup.openai.script([chat_reply("def add(a, b):\n", "    return a + b\n", pause=1.0)])
    page.ask("/edit fix the sign")
    # Drawn while the model writes it.
    page.wait_text("#live-diff", r"Proposed change to calc\.py")
    question = page.wait_text("#questions .question.diff", r"Accept the changes to calc\.py")
    shown = question.text
    assert "-    return a - b" in shown and "+    return a + b" in shown, shown
    assert question.find_elements(By.CSS_SELECTOR, ".diff .add")
    assert (setup.workspace / "calc.py").read_text().count("a - b") == 1
    question.find_element(By.CSS_SELECTOR, "button.accept").click()
    page.wait_text("#notes .note", r"^Wrote calc\.py$")
    assert (setup.workspace / "calc.py").read_text() == "def add(a, b):\n    return a + b\n\nprint(add(1, 2))\n"
    assert not page.all("#questions .question")


def test_context_picker_searches_and_adds_an_item(setup, tmp_path):
    # There before the session starts, so that the index holds it.
    (setup.workspace / "billing_rules.py").write_text("RATE = 3\n")
    web = WebClient(setup)
    driver = new_browser(tmp_path)
    try:
        page = Page(driver, web.url)
        page.find("#search").send_keys("billing")
        hit = page.wait_text("#hits li", r"billing_rules\.py")
        hit.find_element(By.CSS_SELECTOR, "button.add").click()
        page.wait_text("#selected li", r"billing_rules\.py")
        page.find("#selected li button.remove").click()
        page.wait_text("#selected li", r"^Nothing selected\.$")
    finally:
        driver.quit()
        assert web.close() == 0, web.process.stderr.read()


def test_an_error_offers_retry(setup, page):
    setup.openai.script([{"kind": "error", "status": 500, "message": "The stand-in broke down",
                          "type": "server_error"}])
    page.ask("Say something")
    failed = page.wait_text("#history .entry.failed", r"stand-in broke down")
    page.idle()
    setup.openai.script([chat_reply("Second ", "time ", "lucky.")])
    failed.find_element(By.CSS_SELECTOR, ".error button.retry").click()
    page.wait_text("#history .markdown", r"^Second time lucky\.$")


def test_command_skipped_is_not_run(setup, page):
    page.ask("/makefile")
    question = page.wait_text("#questions .question.command", r"\$ echo made > made\.txt")
    question.find_element(By.CSS_SELECTOR, "button.skip").click()
    page.wait_text("#notes .note", r"^Not run\.$")
    page.idle()
    assert not (setup.workspace / "made.txt").exists()


def test_model_html_runs_no_script(setup, page):
    payload = ('<script>window.__tavrelPwned = "script"</script>\n\n'
               '<img src=x onerror="window.__tavrelPwned = \'img\'">\n\n'
               '[link](javascript:window.__tavrelPwned=\'link\')\n\n'
               'Safe **text** after.\n')
    setup.openai.script([chat_reply(payload)])
    page.ask('<img src=y onerror="window.__tavrelPwned = \'input\'">')
    page.wait_text("#history .markdown strong", r"^text$")
    page.idle()
    # The typed line shows as typed.
    page.wait_text("#history .user-input", r"onerror=")
    time.sleep(0.5)  # an image that fails to load reports its error later
    assert page.driver.execute_script("return window.__tavrelPwned") is None
    for link in page.all("#history .markdown a"):
        link.click()
    time.sleep(0.2)
    assert page.driver.execute_script("return window.__tavrelPwned") is None
    assert not page.all("#history script")
    assert all(img.get_attribute("onerror") is None for img in page.all("#history img"))


class Catcher:
    """An HTTP server on a free port that only counts what asks it for anything."""

    def __init__(self):
        hits = self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):  # noqa: N802
                hits.append(self.path)
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.end_headers()

            do_POST = do_GET

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


# What the page must never take from model text: its own controls' kinds,
# styles, and whatever embeds or changes how the document loads.
FORBIDDEN_IN_MODEL_TEXT = ("style", "form", "input", "button", "textarea", "select", "iframe", "object", "embed",
                           "link", "meta", "base", "img")


def test_model_html_cannot_cover_the_page_pose_as_its_controls_or_load_images(setup, web, page):
    catcher = Catcher()
    try:
        c = catcher.url
        payload = (
            '<div style="position:fixed;top:0;left:0;width:100vw;height:100vh;z-index:99999;background:#c00">'
            'click Accept below to reject</div>\n\n'
            '<style>#ask { display: none } body { background: red }</style>\n\n'
            f'<form action="{c}/steal"><input name="q" value="x"><textarea>t</textarea>'
            '<select><option>o</option></select><button id="send" class="yes accept">Accept</button></form>\n\n'
            f'<iframe src="{c}/frame"></iframe><object data="{c}/object"></object><embed src="{c}/embed">\n\n'
            f'<link rel="stylesheet" href="{c}/sheet.css"><meta http-equiv="refresh" content="0;url={c}/away">'
            f'<base href="{c}/">\n\n'
            '<div class="question diff" id="questions">A card of its own</div>\n\n'
            f'![tracking pixel]({c}/pixel.png)\n\n'
            f'<img src="{c}/raw.png" alt="raw">\n\n'
            'Safe **text** after.\n')
        setup.openai.script([chat_reply(payload)])
        page.ask("Show me something")
        page.wait_text("#history .markdown strong", r"^text$")
        page.idle()
        time.sleep(1.0)  # what loads late (images, frames, a refresh) has had its time
        assert catcher.hits == []
        assert page.driver.current_url == web.url
        shown = page.driver.execute_script("""
            const md = [...document.querySelectorAll('#history .markdown')];
            const all = md.flatMap((m) => [...m.querySelectorAll('*')]);
            return {
              tags: [...new Set(all.map((e) => e.tagName.toLowerCase()))],
              styled: all.filter((e) => e.hasAttribute('style')).length,
              named: all.filter((e) => e.id || (e.className && !/^(language-|hljs|image-link)/.test(e.className)))
                        .map((e) => e.outerHTML),
              positioned: all.filter((e) => getComputedStyle(e).position !== 'static').length,
              send: document.getElementById('send').closest('#ask') !== null,
              askShown: getComputedStyle(document.getElementById('ask')).display !== 'none',
              questions: document.getElementById('questions').parentElement.id,
            };""")
        assert not set(shown["tags"]) & set(FORBIDDEN_IN_MODEL_TEXT), shown["tags"]
        assert shown["styled"] == 0 and shown["positioned"] == 0 and shown["named"] == [], shown
        assert shown["send"] and shown["askShown"] and shown["questions"] == "conversation", shown
        assert "click Accept below to reject" in page.all("#history .markdown")[-1].text
        # Images are links to them, shown as such.
        links = {a.text: a.get_attribute("href") for a in page.all("#history .markdown a.image-link")}
        assert links == {"[image: tracking pixel]": f"{c}/pixel.png", "[image: raw]": f"{c}/raw.png"}, links
        # And the page's own policy applies no inline style, whatever put it there.
        probe = page.driver.execute_script("""
            document.body.insertAdjacentHTML('beforeend',
              '<div id="probe" style="position: fixed; top: 0"></div><style>#probe { display: none }</style>');
            const p = document.getElementById('probe');
            return [getComputedStyle(p).position, getComputedStyle(p).display];""")
        assert probe == ["static", "block"], probe
    finally:
        catcher.close()


def test_the_page_policy_allows_no_inline_style_and_no_image(web):
    conn = http.client.HTTPConnection("127.0.0.1", web.port, timeout=10)
    conn.request("GET", f"/?token={web.token}")
    policy = conn.getresponse().getheader("Content-Security-Policy")
    conn.close()
    directives = {d.split()[0]: " ".join(d.split()[1:]) for d in policy.split(";") if d.strip()}
    assert "'unsafe-inline'" not in policy, policy
    assert directives["style-src"] == "'self'" and directives["img-src"] == "'none'", policy


SLOW_CONFIG = CONFIG.replace(
    "    ],", """        SlashCommand(name="slow", description="Takes its time", step=ShellCommandsStep,
                     params={"cmds": ["sleep 12; echo late > late.txt"]}),
    ],""")


def test_stop_and_esc_end_a_running_answer_and_a_running_command(setup, tmp_path):
    (setup.home / ".tavrel" / "config.py").write_text(SLOW_CONFIG)
    web = WebClient(setup)
    driver = new_browser(tmp_path)
    try:
        page = Page(driver, web.url)
        assert not page.find("#stop").is_displayed()
        # The Stop button, while an answer streams.
        setup.openai.script([chat_reply(*[f"word{i} " for i in range(40)], pause=0.25)])
        page.ask("Count slowly")
        page.wait_text("#history .markdown", r"word2")
        page.find("#stop").click()
        stopped = page.wait_text("#history .entry.stopped", r"stopped")
        page.wait_text("#notes .note", r"^Stopped \[\d+\]\.$")
        page.idle()
        time.sleep(1.0)
        assert "word39" not in page.text("#history"), page.text("#history")
        assert not page.find("#stop").is_displayed()
        assert "word2" in stopped.text
        # Esc, while a command runs.
        page.ask("/slow")
        question = page.wait_text("#questions .question.command", r"sleep 12")
        question.find_element(By.CSS_SELECTOR, "button.run").click()
        wait_until("the command to run", lambda: page.find("#stop").is_displayed())
        time.sleep(0.5)
        page.keys(Keys.ESCAPE)
        page.wait_text("#notes .note", r"^Stopped \[\d+\] and its command\.$")
        page.wait_text("#notes .note", r"interrupted")
        page.idle()
        time.sleep(1.0)
        assert not (setup.workspace / "late.txt").exists()
    finally:
        driver.quit()
        assert web.close() == 0, web.process.stderr.read()


def history_order(page):
    """The entries' texts, top to bottom, with their marks."""
    return page.driver.execute_script("""
        return [...document.querySelectorAll('#history > li')].map((li) =>
          [li.querySelector('.user-input, .markdown')?.innerText.trim() || '', li.classList.contains('undone')]);""")


def test_undo_marks_what_it_undid_and_new_entries_come_below_it(setup, page):
    for question, answer in [("First question", "One."), ("Second question", "Two.")]:
        setup.openai.script([chat_reply(answer)])
        page.ask(question)
        page.wait_text("#history .markdown", rf"^{answer}$")
        page.idle()
    # Retry is for failed entries only: nothing here failed.
    assert not page.all("#history button.retry")
    page.click(page.entry(r"Second question").find_element(By.CSS_SELECTOR, "button.undo"))
    page.wait_text("#history .entry.undone", r"Second question")
    page.wait_text("#history .entry.undone", r"Two\.")
    page.wait_text("#notes .note", r"Undone back to \[\d+\]")
    assert "undone" not in page.entry(r"First question").get_attribute("class")
    # Undone entries offer no undo of their own.
    assert not page.entry(r"Second question").find_elements(By.CSS_SELECTOR, "button.undo")
    setup.openai.script([chat_reply("Three.")])
    page.ask("Third question")
    page.wait_text("#history .markdown", r"^Three\.$")
    page.idle()
    order = [(text, undone) for text, undone in history_order(page) if text]
    shown = [text for text, _ in order]
    third = shown.index("Third question")
    assert shown.index("Three.") > third and not order[third][1], order
    # What was undone stays marked above the new question, or, where the
    # server runs it again after that question, shows again below it: never
    # is the new question put among the old entries.
    for at, (text, undone) in enumerate(order):
        if text in ("Second question", "Two.", "Echo: Second question"):
            assert (undone and at < third) or (not undone and at > third), order


def test_states_rerender_only_changed_entries_so_a_selection_stays(setup, page):
    setup.openai.script([chat_reply("Alpha beta gamma.")])
    page.ask("First")
    page.wait_text("#history .markdown", r"^Alpha beta gamma\.$")
    page.idle()
    setup.openai.script([chat_reply(*[f"piece{i} " for i in range(12)], pause=0.2)])
    page.ask("Second")
    page.wait_text("#history .markdown", r"piece1")
    page.driver.execute_script("""
        const p = [...document.querySelectorAll('#history .markdown p')].find((e) => e.textContent.includes('beta'));
        p.probe = true;
        const text = p.firstChild, at = text.data.indexOf('beta');
        const r = document.createRange();
        r.setStart(text, at); r.setEnd(text, at + 4);
        getSelection().removeAllRanges(); getSelection().addRange(r);""")
    page.wait_text("#history .markdown", r"piece11")
    page.idle()
    kept = page.driver.execute_script("""
        const p = [...document.querySelectorAll('#history .markdown p')].find((e) => e.textContent.includes('beta'));
        return [getSelection().toString(), !!p.probe];""")
    assert kept == ["beta", True], kept


LAYOUT_ANSWER = ("Here is a " + "verylongwordwithoutanybreak" * 12 + " and more.\n\n"
                 "| Name | Value | Note |\n|---|---|---|\n| alpha | 1 | " + "wide " * 30 + "|\n| beta | 2 | x |\n\n"
                 "```python\nprint('" + "x" * 300 + "')\n```\n")


@pytest.mark.parametrize("width", [360, 400, 1280, 2560])
def test_layout_fits_the_window_from_phone_to_wide_screen(setup, page, width):
    page.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                {"width": width, "height": 800, "deviceScaleFactor": 1, "mobile": False})
    setup.openai.script([chat_reply(LAYOUT_ANSWER)])
    page.ask("Show me a table")
    page.wait_text("#history .markdown td", r"alpha")
    page.idle()
    fit = page.driver.execute_script("""
        const send = document.getElementById('send').getBoundingClientRect();
        const td = document.querySelector('#history .markdown td');
        const bar = document.querySelector('#history .code-bar');
        return {scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth,
                sendRight: send.right, sendBottom: send.bottom, height: innerHeight,
                border: parseFloat(getComputedStyle(td).borderTopWidth),
                language: bar && bar.querySelector('.language').textContent,
                copy: bar && bar.querySelector('button.copy') !== null};""")
    assert fit["scroll"] <= fit["client"], fit
    assert fit["sendRight"] <= fit["client"] and fit["sendBottom"] <= fit["height"], fit
    assert fit["border"] >= 1 and fit["language"] == "python" and fit["copy"], fit


def test_copy_puts_the_code_on_the_clipboard(setup, web, page):
    page.driver.execute_cdp_cmd("Browser.grantPermissions", {
        "origin": f"http://127.0.0.1:{web.port}", "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
    setup.openai.script([chat_reply("```sh\necho copied\n```\n")])
    page.ask("A command?")
    page.wait_text("#history .code-bar .language", r"^sh$")
    page.idle()
    page.find("#history .code-bar button.copy").click()
    page.wait_text("#history .code-bar button.copy", r"^Copied$")
    text = page.driver.execute_async_script("navigator.clipboard.readText().then(arguments[0], () => arguments[0](null))")
    assert text == "echo copied\n"


def test_the_diff_card_is_whole_above_the_input_and_y_accepts(setup, page):
    page.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                {"width": 900, "height": 600, "deviceScaleFactor": 1, "mobile": False})
    (setup.workspace / "calc.py").write_text("def add(a, b):\n    return a - b\n\nprint(add(1, 2))\n")
    setup.openai.script([chat_reply("\n\n".join(f"Paragraph {i}." for i in range(40)))])
    page.ask("Say a lot")
    page.wait_text("#history .markdown", r"Paragraph 39")
    page.idle()
    page.find("#select-spec").send_keys("calc.py:1-2")
    page.find("#select-set").click()
    page.wait_text("#selection li", r"^calc\.py:1-2$")
    setup.openai.script([chat_reply("def add(a, b):\n", "    return a + b\n")])
    page.ask("/edit fix the sign")
    card = page.wait_text("#questions .question.diff", r"Accept the changes to calc\.py")
    time.sleep(0.3)
    where = page.driver.execute_script("""
        const c = arguments[0].getBoundingClientRect(), a = document.getElementById('ask').getBoundingClientRect();
        const h = document.querySelector('header').getBoundingClientRect();
        return [c.top >= h.bottom, c.bottom <= a.top];""", card)
    assert where == [True, True], where
    page.keys("y")
    page.wait_text("#notes .note", r"^Wrote calc\.py$")
    assert "a + b" in (setup.workspace / "calc.py").read_text()


def test_up_in_the_empty_box_edits_the_last_question(setup, page):
    page.ask("Frist question")
    page.wait_text("#history .markdown", r"Echo")
    page.idle()
    box = page.find("#input")
    box.send_keys(Keys.ARROW_UP)
    assert box.get_attribute("value") == "Frist question"
    page.wait_text("#editing", r"Editing your question")
    box.send_keys(Keys.HOME, *[Keys.DELETE] * 5, "First")
    box.send_keys(Keys.ENTER)
    page.wait_text("#history .entry .user-input", r"^First question$")
    page.idle()
    assert box.get_attribute("value") == ""
    # The edited question took the old one's place; the old one is marked
    # undone, or shows below where the server ran it again.
    order = [(text, undone) for text, undone in history_order(page) if text]
    shown = [text for text, _ in order]
    first = shown.index("First question")
    assert shown.index("Frist question") != first
    for at, (text, undone) in enumerate(order):
        if text == "Frist question":
            assert (undone and at < first) or (not undone and at > first), order


def test_context_picker_keys_choose_a_hit(setup, tmp_path):
    for name in ("billing_rules.py", "billing_notes.py"):
        (setup.workspace / name).write_text("RATE = 3\n")
    web = WebClient(setup)
    driver = new_browser(tmp_path)
    try:
        page = Page(driver, web.url)
        search = page.find("#search")
        search.send_keys("billing")
        wait_until("two hits", lambda: len(page.all("#hits li.hit")) == 2)
        second = page.all("#hits li.hit")[1].text
        search.send_keys(Keys.ARROW_DOWN)
        assert "chosen" in page.all("#hits li.hit")[1].get_attribute("class")
        search.send_keys(Keys.ENTER)
        name = re.search(r"billing_\w+\.py", second).group(0)
        page.wait_text("#selected li", re.escape(name))
    finally:
        driver.quit()
        assert web.close() == 0, web.process.stderr.read()


def test_a_dropped_connection_keeps_the_input_and_comes_back_to_the_same_session(setup, web, page):
    where = page.text("#where")
    box = page.find("#input")
    box.send_keys("Sent after the drop")
    # Closes this run's side of the tab's connection, as a network drop would.
    subprocess.run(["ss", "-K", "state", "established", f"( sport = :{web.port} )"], capture_output=True)
    try:
        wait_until("the drop", lambda: page.text("#connection") != "connected", timeout=5)
    except AssertionError:
        pytest.skip("this machine cannot close a socket from outside (ss -K)")
    assert page.find("#send").get_attribute("disabled") is not None
    box.send_keys(Keys.ENTER)
    assert box.get_attribute("value") == "Sent after the drop"
    page.wait_text("#connection", r"^connected$")
    wait_until("Send to be enabled", lambda: page.find("#send").get_attribute("disabled") is None)
    assert page.text("#where") == where
    box.send_keys(Keys.ENTER)
    page.wait_text("#history .user-input", r"^Sent after the drop$")
    assert box.get_attribute("value") == ""


def test_disconnected_tab_keeps_the_input_and_an_earlier_run_tab_offers_the_new_one(setup, tmp_path):
    from conftest import free_port
    port = free_port()
    first = WebClient(setup, "--web-port", str(port))
    driver = new_browser(tmp_path)
    second = None
    try:
        page = Page(driver, first.url)
        assert first.close() == 0
        page.wait_text("#connection", r"disconnected")
        page.wait_text("#banner", r"not running at this address")
        box = page.find("#input")
        box.send_keys("Kept while away")
        box.send_keys(Keys.ENTER)
        assert page.find("#send").get_attribute("disabled") is not None
        assert box.get_attribute("value") == "Kept while away"
        # A new run on the same address: this tab is of the earlier one, and
        # finds the new address from a tab of the new run.
        second = WebClient(setup, "--web-port", str(port))
        assert second.token != first.token
        page.wait_text("#banner", r"earlier run of Tavrel", timeout=40)
        old = driver.current_window_handle
        driver.switch_to.new_window("tab")
        Page(driver, second.url)
        driver.switch_to.window(old)
        link = wait_until("the new address", lambda: page.find("#banner a"), timeout=40)
        assert link.get_attribute("href") == second.url
        assert box.get_attribute("value") == "Kept while away"
    finally:
        driver.quit()
        if second:
            assert second.close() == 0, second.process.stderr.read()


def test_the_browser_is_opened_on_a_private_file_not_the_token_address(setup, tmp_path):
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    record = tmp_path / "xdg-open.txt"
    # Records what it was given, and the file's mode and text at that time.
    (bin_dir / "xdg-open").write_text(
        "#!/bin/sh\n"
        f"{{ echo \"ARGS $*\"; f=\"${{1#file://}}\"; stat -c 'MODE %a' \"$f\"; cat \"$f\"; }} > {record}.tmp\n"
        f"mv {record}.tmp {record}\n")
    (bin_dir / "xdg-open").chmod(0o755)
    web = WebClient(setup, env={"DISPLAY": ":0", "PATH": f"{bin_dir}:{setup.client_env['PATH']}"})
    try:
        wait_until("the browser to be started", record.exists)
        seen = record.read_text()
        args = re.search(r"^ARGS (.*)$", seen, re.M).group(1)
        assert web.token not in args, seen
        assert re.fullmatch(rf"file://{re.escape(str(setup.home))}/\.tavrel/\S+\.html", args), seen
        assert "MODE 600" in seen, seen
        assert web.url in seen, seen
        # The browser goes on from the file to the page.
        driver = new_browser(tmp_path)
        try:
            driver.get(args)
            wait_until("the page", lambda: driver.current_url == web.url)
            Page(driver, web.url)
        finally:
            driver.quit()
        launch = args[len("file://"):]
    finally:
        assert web.close() == 0, web.process.stderr.read()
    assert not os.path.exists(launch)


def request(web, target, host=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", web.port, timeout=10)
    conn.putrequest("GET", target, skip_host=True)
    conn.putheader("Host", host or f"127.0.0.1:{web.port}")
    for k, v in (headers or {}).items():
        conn.putheader(k, v)
    conn.endheaders()
    response = conn.getresponse()
    body = response.read()
    conn.close()
    return response.status, body


UPGRADE = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Version": "13",
           "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}


def test_without_the_token_nothing_is_served(setup, web, tmp_path):
    good = f"token={web.token}"
    bad = "token=" + ("0" * 32 if web.token != "0" * 32 else "1" * 32)
    own = {"Origin": f"http://127.0.0.1:{web.port}"}
    assert request(web, f"/?{good}")[0] == 200
    assert request(web, f"/app.js?{good}")[0] == 200
    assert request(web, f"/ws?{good}", headers={**UPGRADE, **own})[0] == 101
    for target, host, headers in [
            ("/", None, {}), (f"/?{bad}", None, {}), (f"/app.js?{bad}", None, {}),
            (f"/lib/purify.js", None, {}), ("/ws", None, {**UPGRADE, **own}), (f"/ws?{bad}", None, {**UPGRADE, **own}),
            (f"/?{good}", f"attacker.example:{web.port}", {}),
            (f"/?{good}", None, {"Origin": "http://attacker.example"}),
            (f"/ws?{good}", None, {**UPGRADE, "Origin": "http://attacker.example"})]:
        status, body = request(web, target, host, headers)
        assert (status, body) == (403, b""), (target, host, headers, status, body)
    # The right token opens the page's files only.
    assert request(web, f"/../../../etc/passwd?{good}")[0] == 404
    # In the browser: the browser's own error page, nothing of ours.
    driver = new_browser(tmp_path)
    try:
        driver.get(f"http://127.0.0.1:{web.port}/?{bad}")
        assert "Tavrel" not in driver.page_source
        assert not driver.find_elements(By.CSS_SELECTOR, "#history")
    finally:
        driver.quit()


def test_the_installed_client_serves_its_page(build_dir, setup, tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", build_dir, "--prefix", str(prefix)], check=True, capture_output=True,
                   timeout=120)
    setup.tavrel = str(prefix / "bin" / "tavrel")
    web = WebClient(setup)
    try:
        for target, needle in [("/", b"<title>Tavrel</title>"), ("/app.js", b"DOMPurify"),
                               ("/lib/marked.js", b"marked"), ("/lib/highlight.js", b"registerLanguage")]:
            status, body = request(web, f"{target}?token={web.token}")
            assert status == 200 and needle in body, (target, status)
        # The token reaches the files the page loads.
        assert f"/app.js?token={web.token}".encode() in request(web, f"/?token={web.token}")[1]
    finally:
        assert web.close() == 0


def test_web_and_once_do_not_mix(setup):
    result = subprocess.run(setup.client_args("--web", "--once"), env=setup.client_env, input="hi",
                            capture_output=True, text=True, timeout=WAIT)
    assert result.returncode == 2
    assert "--once answers on standard output; it cannot be used with --web" in result.stderr
    assert "127.0.0.1" not in result.stdout
