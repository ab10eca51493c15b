#!/usr/bin/python3
"""The board's page in a real, headless Chromium driven through chromedriver: one check per
call, named by the first argument, against services the calling test has started. Prints what
is wrong and exits 1; exits 0 when the check holds.

  board_browser.py rows PAGE SHOTS      the table against /api/scores/top; screenshots to SHOTS
  board_browser.py live PAGE SUBMIT     a score sent to SUBMIT shows on PAGE without a reload
  board_browser.py rank PAGE KNOWN RANK the rank field, for a nickname on the board and one not
  board_browser.py hostile PAGE NAMES   the JSON list NAMES reads as text, and nothing runs
  board_browser.py nojs PAGE KNOWN RANK the table and the rank field with JavaScript off
  board_browser.py lost PAGE PID ARGV   the page says so when the service (process PID) stops,
                                        and catches up with the one ARGV (JSON) starts anew
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

PHONE = (390, 844)
DESKTOP = (1280, 900)
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def browser(javascript=True, size=DESKTOP):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-extensions",
        # No host but loopback resolves: nothing of the page may come from elsewhere.
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
        "--window-size=%d,%d" % size,
    ):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    if not javascript:
        options.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
    service = Service("/usr/bin/chromedriver", log_output=os.devnull)
    return webdriver.Chrome(service=service, options=options)


def api(url):
    with urllib.request.urlopen(url, timeout=10) as reply:
        return json.loads(reply.read())


def origin(page):
    parts = urllib.parse.urlsplit(page)
    return "%s://%s" % (parts.scheme, parts.netloc)


def table(driver):
    """Each row of the page's table as (rank, nickname, score, level), read in one step so that
    a list the feed puts in meanwhile cannot mix with the one before."""
    return [tuple(row) for row in driver.execute_script("""
        return Array.from(document.querySelectorAll("#rows tr:not(.empty)"), (tr) => [
            tr.querySelector("th[scope=row]").textContent,
            tr.querySelector("bdi.name").textContent,
            tr.querySelector("td.score").textContent,
            tr.querySelector("td.level").textContent]);""")]


def expected_table(page):
    top = api(origin(page) + "/api/scores/top")["scores"]
    return [(str(i + 1), row["nickname"], "{:,}".format(row["score"]), str(row["level"])) for i, row in enumerate(top)]


def policy_complaints(driver):
    """What the console says beyond a missing favicon: a blocked script or style shows here."""
    return [entry["message"] for entry in driver.get_log("browser")
            if entry["level"] in ("SEVERE", "WARNING") and "favicon" not in entry["message"]]


def wait_live(driver, seconds=10):
    WebDriverWait(driver, seconds).until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-live") == "live")


def check_rows(page, shots):
    for name, size in (("phone", PHONE), ("desktop", DESKTOP)):
        driver = browser(size=size)
        try:
            driver.get(page)
            wait_live(driver)
            check(table(driver) == expected_table(page), "%s: the table is not the top list:\n%s\n%s"
                  % (name, table(driver), expected_table(page)))
            check(len(table(driver)) == 30, "%s: %d rows, not 30" % (name, len(table(driver))))
            width = driver.execute_script("return document.documentElement.scrollWidth")
            view = driver.execute_script("return window.innerWidth")
            check(width <= view, "%s: the page is %d px wide in a %d px window" % (name, width, view))
            check(driver.find_element(By.CSS_SELECTOR, "table caption").text.startswith("The top 30"),
                  "%s: the table has no caption" % name)
            check(driver.find_element(By.CSS_SELECTOR, "label[for=nickname]").is_displayed(),
                  "%s: the rank field has no label" % name)
            os.makedirs(shots, exist_ok=True)
            driver.save_screenshot(os.path.join(shots, "board-%s.png" % name))
            check(not policy_complaints(driver), "%s: the console complains: %s" % (name, policy_complaints(driver)))
        finally:
            driver.quit()
    # In a dark scheme the text still stands out from the page.
    driver = browser()
    try:
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia",
                               {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        driver.get(page)
        wait_live(driver)
        colours = driver.execute_script(
            "const s = getComputedStyle(document.body); return [s.color, s.backgroundColor];")
        check(colours[0] != colours[1] and colours[1] not in ("rgb(255, 255, 255)", "rgba(0, 0, 0, 0)"),
              "dark scheme: text %s on %s" % tuple(colours))
        driver.save_screenshot(os.path.join(shots, "board-desktop-dark.png"))
    finally:
        driver.quit()


def check_live(page, submit):
    driver = browser()
    try:
        driver.get(page)
        wait_live(driver)
        driver.execute_script("window.stillTheSamePage = true;")
        top = api(origin(page) + "/api/scores/top")["scores"]
        best = top[0]["score"] + 1 if top else 1
        body = json.dumps({"nickname": "live-one", "score": best, "level": 2}).encode()
        request = urllib.request.Request(submit + "/api/scores/submit", data=body,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=10) as reply:
            check(json.loads(reply.read()).get("success") is True, "the submission was not stored")
        sent = time.monotonic()
        try:
            WebDriverWait(driver, 1, poll_frequency=0.02).until(
                lambda d: table(d) and table(d)[0][1] == "live-one")
        except Exception:
            failures.append("the new best was not on the open page within a second")
        took = time.monotonic() - sent
        check(driver.execute_script("return window.stillTheSamePage === true;"), "the page was reloaded")
        check(table(driver) == expected_table(page), "the page does not show the top list after the change")
        print("shown after %.3f s" % took)
    finally:
        driver.quit()


def rank_answer(driver):
    return driver.find_element(By.ID, "rank-answer").text


def ask(driver, nickname):
    field = driver.find_element(By.ID, "nickname")
    field.clear()
    field.send_keys(nickname)
    field.send_keys(Keys.ENTER)


def check_rank(page, known, rank, javascript=True):
    driver = browser(javascript=javascript)
    try:
        driver.get(page)
        for nickname, answer in ((known, "%s is number %s on the board." % (known, rank)),
                                 ("no-such-player", "No score for no-such-player on the board.")):
            ask(driver, nickname)
            try:
                WebDriverWait(driver, 10).until(lambda d: rank_answer(d) == answer)
            except Exception:
                failures.append("asked %r: %r, not %r" % (nickname, rank_answer(driver), answer))
        if not javascript:
            check(table(driver) == expected_table(page), "without JavaScript the table is not the top list")
            check("nickname=no-such-player" in driver.current_url, "the form was not sent to the service")
    finally:
        driver.quit()


def check_keyboard(page):
    driver = browser()
    try:
        driver.get(page)
        driver.find_element(By.TAG_NAME, "body").send_keys(Keys.TAB)
        focused = driver.switch_to.active_element
        check(focused.get_attribute("id") == "nickname", "Tab does not reach the rank field first")
        outline = driver.execute_script("return getComputedStyle(document.activeElement).outlineStyle;")
        check(outline not in ("none", ""), "the focused field shows no focus outline")
    finally:
        driver.quit()


def check_hostile(page, names):
    driver = browser()
    try:
        driver.get(page)
        wait_live(driver)
        # Every name sent after the page opened comes through the script's own rendering.
        for name in names:
            shown = [row[1] for row in table(driver)]
            check(name in shown, "%r is not on the page as it was submitted: %r" % (name, shown))
        check(not driver.find_elements(By.CSS_SELECTOR, "#rows b, #rows svg, #rows img, #rows script, #rows i"),
              "a nickname became an element")
        check(driver.execute_script("return window.hostileRan === undefined;"), "a nickname's script ran")
        hidden = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#rows .hidden-chars")]
        check(any("U+202E" in h for h in hidden), "the right-to-left override is not named: %r" % hidden)
        check(any("U+200B" in h for h in hidden), "the zero-width space is not named: %r" % hidden)
        answered = """const bdi = document.querySelector("#rank-answer bdi.name");
                      return [document.getElementById("rank-answer").textContent, bdi ? bdi.textContent : null];"""
        for name in names:
            # The answer before is cleared, so that only this lookup's can satisfy the wait.
            driver.execute_script('document.getElementById("rank-answer").textContent = "";')
            ask(driver, name)
            try:
                WebDriverWait(driver, 10).until(lambda d: " is number " in d.execute_script(answered)[0])
            except Exception:
                failures.append("the rank of %r was not found" % name)
            answer = driver.execute_script(answered)[1]
            check(answer == name, "the rank answer reads %r, not %r" % (answer, name))
        check(not driver.find_elements(By.CSS_SELECTOR, "#rank-answer b, #rank-answer svg, #rank-answer img"),
              "a looked-up nickname became an element")
        check(not policy_complaints(driver), "the console complains: %s" % policy_complaints(driver))
    finally:
        driver.quit()


def wait_ended(pid, seconds):
    """Whether process PID, a child of the calling test, ends within SECONDS: gone or a zombie."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/stat" % pid) as stat:
                if stat.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.02)
    return False


def check_lost(page, pid, argv):
    driver = browser()
    restarted = None
    said = tempfile.TemporaryFile()
    try:
        driver.get(page)
        wait_live(driver)
        os.kill(pid, signal.SIGTERM)
        try:
            WebDriverWait(driver, 15).until(
                lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-live") == "lost")
        except Exception:
            failures.append("the page did not say it had lost the service")
        check("Lost the service" in driver.find_element(By.ID, "live-status").text, "no word of the loss")
        # The page knows of the loss as soon as the feed is closed, while the service may still be
        # finishing its writes and holds the database until it exits: a second one started
        # meanwhile refuses the file.
        if not wait_ended(pid, 30):
            failures.append("the stopped service did not exit")
            return
        restarted = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=said)
        submit = origin(page) + "/api/scores/submit"
        body = json.dumps({"nickname": "after-the-gap", "score": 10 ** 9, "level": 3}).encode()
        deadline = time.monotonic() + 15
        while True:
            try:
                with urllib.request.urlopen(urllib.request.Request(submit, data=body), timeout=5) as reply:
                    check(json.loads(reply.read()).get("success") is True, "the restarted service did not store")
                break
            except OSError:
                ended = restarted.poll()
                if ended is not None or time.monotonic() > deadline:
                    said.seek(0)
                    failures.append("the restarted service did not answer (%s); it said:\n%s" % (
                        "still running" if ended is None else "exit %d" % ended,
                        said.read().decode(errors="replace")))
                    return
                time.sleep(0.05)
        try:
            WebDriverWait(driver, 15).until(lambda d: table(d) and table(d)[0][1] == "after-the-gap"
                                            and d.find_element(By.TAG_NAME, "body").get_attribute("data-live") == "live")
        except Exception:
            failures.append("the page did not catch up once the service was back")
    finally:
        driver.quit()
        if restarted:
            restarted.terminate()
            restarted.wait()
        said.close()


def main():
    what, page = sys.argv[1], sys.argv[2]
    if what == "rows":
        check_rows(page, sys.argv[3])
        check_keyboard(page)
    elif what == "live":
        check_live(page, sys.argv[3])
    elif what == "rank":
        check_rank(page, sys.argv[3], sys.argv[4])
    elif what == "nojs":
        check_rank(page, sys.argv[3], sys.argv[4], javascript=False)
    elif what == "lost":
        check_lost(page, int(sys.argv[3]), json.loads(sys.argv[4]))
    elif what == "hostile":
        check_hostile(page, json.loads(sys.argv[3]))
    else:
        failures.append("no such check: " + what)
    for failure in failures:
        print("FAIL: " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
