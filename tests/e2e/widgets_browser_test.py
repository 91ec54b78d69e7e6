"""The widgets example in a real browser (headless Chromium through Selenium): a click on the
button is answered by the widget handler's JavaScript, and the status turns "done" through the
page updates alone, without a reload, even with a second poll chain on the page; loaded again,
the page shows "Hello" and turns "done" once more."""

import os
import shutil
import sys
import tempfile
import unittest

try:
    from selenium import webdriver
except ImportError:
    # The Debian package installs for the system's interpreter; another python3 may run us.
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        from selenium import webdriver
    except ImportError:
        webdriver = None
if webdriver is not None:
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

from vorkatwo_e2e import DEADLINE, ProgramTestCase

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")


class WidgetsBrowserTest(ProgramTestCase):
    def setUp(self):
        if CHROMIUM is None:
            self.skipTest("chromium is not installed")
        # With chromium present, the rest of the browser set-up must be there too.
        self.assertIsNotNone(CHROMEDRIVER, "chromedriver is missing beside chromium")
        self.assertIsNotNone(webdriver, "python3-selenium is missing beside chromium")
        super().setUp()

    def browser(self):
        profile = tempfile.TemporaryDirectory(prefix="vorkatwo-chromium-")
        self.addCleanup(profile.cleanup)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for argument in ("--headless", "--disable-gpu", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync", "--no-first-run",
                         "--user-data-dir=" + profile.name):
            options.add_argument(argument)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
        self.addCleanup(driver.quit)
        return driver

    def test_a_click_and_the_page_updates_change_the_page(self):
        program, port, context_id = self.start_widgets()
        driver = self.browser()
        address = "http://127.0.0.1:%d/?vorkaid=%s" % (port, context_id)
        driver.get(address)
        wait = WebDriverWait(driver, DEADLINE)
        # A mark that a reload would lose.
        driver.execute_script("window.vorkae2emark = 'kept';")
        # A second poll chain on the page, for a reference the context does not know: it ends at
        # its first answer and must leave the page's own chain running.
        driver.execute_script('quorvupdate("_job*000000000000000000");')

        driver.find_element(By.ID, "b1").click()
        wait.until(lambda page: page.find_element(By.ID, "b1").text == "saved")

        wait.until(lambda page: page.find_element(By.ID, "status").text == "done")
        self.assertEqual(driver.find_element(By.CSS_SELECTOR, "#status > span").text, "done")
        self.assertEqual(driver.execute_script("return window.vorkae2emark;"), "kept")
        program.stdout.wait_for_line("content1: b1")

        # Every load starts the action again: the next visitor sees the change too.
        driver.get(address)
        self.assertEqual(driver.find_element(By.ID, "status").text, "Hello")
        wait.until(lambda page: page.find_element(By.ID, "status").text == "done")
        self.quit(program)


if __name__ == "__main__":
    unittest.main()
