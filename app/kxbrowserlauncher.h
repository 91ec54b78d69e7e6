// KXIntention: opens a document in a web browser of the local machine, as a scheduler job.
#pragma once

#include <string>
#include <vector>

class KXGavetaScheduler2;
class KXBrowserLaunch;

// Starts a browser on a URL. Each launch is a scheduler job named "intention" that tries the
// browsers of BrowserCandidates() one after the other, found on the executable search path, and
// waits until the one that started has ended. The browser gets the URL as one argument (no shell
// sees it), standard input from /dev/null, the program's standard output and error and no other
// descriptor. Stopping the scheduler ends a waiting launch at once: quitting never waits for a
// browser, which goes on running.
class KXIntention {
public:
  // The scheduler is not owned and must outlive every launch.
  explicit KXIntention(KXGavetaScheduler2 *scheduler);

  // False, with nothing done, unless the MIME type is exactly "text/html"; otherwise submits the
  // launch job and answers true at once: true says only that the launch was queued.
  bool RunApplication(std::string url, std::string mimeType);

  // The work of one launch: for each candidate, in order, writes "testing: ", the name, two
  // blanks and the URL as a line on standard output and tries to start it ("google-chrome" with
  // "--incognito" before the URL); the first that starts is waited for. When no process can be
  // made at all, "fork failed, cant call external process" goes to standard error. Never throws.
  // With a launch given, stopping it ends the wait (the browser is left running). Static, so a
  // running launch never touches the launcher, which may be gone before the scheduler.
  static void _launchBrowser(const std::vector<std::string> &candidates, const std::string &url,
                             KXBrowserLaunch *launch = nullptr);

  // "opera", "chromium", "chromium-browser", "google-chrome", "firefox", "konqueror", "epiphany".
  static std::vector<std::string> BrowserCandidates();

private:
  KXGavetaScheduler2 *scheduler_;
};
