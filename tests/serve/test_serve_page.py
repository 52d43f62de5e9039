"""vek serve's web page in a real headless Chromium: four simulated
terminals, "Collect all" clicked, the progress bars seen moving and the
counts becoming zero, a task sent with its bar seen moving, no error on the
page's console."""
import os
import shutil
import time
import unittest

from serve_fixture import SAMPLES, Folder, Serve, start_sim, stop_sim

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.common.exceptions import StaleElementReferenceException
    from selenium.webdriver.common.by import By
    HAVE_SELENIUM = True
except ImportError:  # pragma: no cover
    HAVE_SELENIUM = False

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
DRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
HAVE_BROWSER = HAVE_SELENIUM and os.path.exists(CHROMIUM) and os.path.exists(DRIVER)
# CI installs the browser: there a missing one is a failure, not a skip.
REQUIRED = os.environ.get("VEK_REQUIRE_BROWSER") == "1"


class ServePageTest(unittest.TestCase):

    def setUp(self) -> None:
        if not HAVE_BROWSER:
            if REQUIRED:
                self.fail("chromium, chromium-driver and python3-selenium are needed")
            self.skipTest("chromium, chromium-driver or python3-selenium not installed")
        self.folder = Folder()
        records = "".join("R%d,field two,3\n" % i for i in range(1, 41))
        # The line's own time, so that a collection lasts long enough to watch.
        self.sim, self.ports = start_sim(self.folder.path, 4, records=records, line_time=True)
        self.serve = Serve(self.folder.path, self.ports)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--window-size=1024,768", "--user-data-dir=" + os.path.join(self.folder.path, "profile")]:
            options.add_argument(arg)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(executable_path=DRIVER), options=options)

    def tearDown(self) -> None:
        if not HAVE_BROWSER:
            return
        self.driver.quit()
        self.serve.stop()
        stop_sim(self.sim)
        self.folder.remove()

    def cells(self, cls: str) -> list:
        # Read in the page in one go: the table is redrawn as the state
        # changes, so an element found first may be gone when its text is read.
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll(arguments[0])).map(e => e.innerText.trim());",
            "#terminals tbody td." + cls)

    def click_in_row(self, row: int, cls: str) -> bool:
        # Looked up afresh each try: a redraw between finding the button and
        # clicking it leaves a stale element, and the next try finds the new one.
        try:
            rows = self.driver.find_elements(By.CSS_SELECTOR, "#terminals tbody tr")
            if len(rows) <= row:
                return False
            rows[row].find_element(By.CLASS_NAME, cls).click()
            return True
        except StaleElementReferenceException:
            return False

    def wait_for(self, what, timeout: float = 60, step: float = 0.05):
        end = time.monotonic() + timeout
        while True:
            got = what()
            if got or time.monotonic() > end:
                return got
            time.sleep(step)

    def bars_seen_until(self, words: str, timeout: float = 60) -> set:
        """The values of the progress bars seen between their ends, until the message holds `words`."""
        d = self.driver
        seen = set()
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            values = d.execute_script(
                "return Array.from(document.querySelectorAll('#terminals progress'))"
                ".map(p => [p.value, p.max, p.getAttribute('aria-label')]);")
            for value, top, label in values:
                if 0 < value < top:
                    seen.add((value, label.split(" ")[0]))
            if words in d.execute_script("return document.getElementById('message').innerText;"):
                break
            time.sleep(0.03)
        return seen

    def test_collect_all_from_the_page(self) -> None:
        d = self.driver
        d.get(self.serve.url())
        self.assertEqual(d.title, "vek terminals")
        self.assertTrue(self.wait_for(lambda: self.cells("records") == ["40"] * 4), self.cells("records"))
        ports = d.execute_script(
            "return Array.from(document.querySelectorAll('#terminals tbody tr'))"
            ".map(r => r.querySelectorAll('td')[1].innerText.trim());")
        self.assertEqual(ports, self.ports)
        # Readable without colour: the state is words.
        self.assertEqual(self.cells("state"), ["reachable"] * 4)

        d.find_element(By.ID, "collect-all").click()
        seen = self.bars_seen_until("finished")
        self.assertGreater(len(seen), 1, "the progress bars were not seen moving")
        self.assertEqual({label for _, label in seen}, {"collected"})
        message = d.find_element(By.ID, "message").text
        self.assertEqual(message, "Collection 1 finished: 160 records from 4 of 4 terminals")
        self.assertTrue(self.wait_for(lambda: self.cells("records") == ["0"] * 4), self.cells("records"))
        self.assertTrue(self.wait_for(
            lambda: len(d.find_elements(By.CSS_SELECTOR, "#collections tbody tr")) == 4))
        self.assertTrue(all(t.endswith("40 records, ok") for t in self.cells("last")), self.cells("last"))

        # A task to terminal 2 (emptied above: no backup needed), its bar
        # moving as the blocks go.
        d.find_element(By.ID, "task-file").send_keys(os.path.join(SAMPLES, "full.tsk"))
        self.assertTrue(self.wait_for(lambda: self.click_in_row(2, "send-task")), "no Send task button on row 2")
        seen = self.bars_seen_until("sent to terminal")
        self.assertGreater(len(seen), 1, "the download's progress bar was not seen moving")
        self.assertEqual({label for _, label in seen}, {"sent"})
        self.assertEqual(d.find_element(By.ID, "message").text, "Task full.tsk sent to terminal 2.")

        artifacts = os.environ.get("VEK_ARTIFACTS")
        if artifacts:
            os.makedirs(artifacts, exist_ok=True)
            self.assertTrue(d.save_screenshot(os.path.join(artifacts, "serve-page.png")))

        errors = [e for e in d.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
        self.assertEqual(errors, [])


if __name__ == "__main__":
    unittest.main()
