"""The forecourt page in a real browser against the real service: every pump
shown with its grades, a money-preset delivery authorised and watched as it
fills, its sale listed, locked and paid, grade prices, the shift report,
both screen sizes, and failures shown as one line."""

import json
import os
import re
import shutil
import time
from pathlib import Path

import pytest
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import Select, WebDriverWait

TOKEN_KEY = "vm30-forecourt-token"
MONEY_PRESET = 150
DELIVERY_TIMEOUT_S = 90
REPO = Path(__file__).resolve().parents[3]


def wait(browser, condition, timeout=15, message=""):
    return WebDriverWait(browser, timeout, poll_frequency=0.05).until(condition, message)


def open_page(browser, url):
    browser.get(url)
    wait(browser, lambda d: d.find_element(By.ID, "link").get_attribute("data-link") == "live",
         message="the page did not connect to the live events")


def tile_of(browser, channel, dispenser):
    return browser.find_element(By.ID, f"pump-{channel}-{dispenser}")


def idle_pump(service):
    """An idle pump; right after a start the pumps come online one by one."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        for pump in service.api("GET", "/api/v1/pumps")["pumps"]:
            if pump["state"] == "idle":
                return pump["channel"], pump["dispenser"]
        time.sleep(0.1)
    pytest.fail("no idle pump on the embedded forecourt")


def error_line(browser):
    line = browser.find_element(By.ID, "error")
    return line.text if line.is_displayed() else ""


def sent_requests(browser):
    """Requests the page sent since the log was last read: (url, headers)."""
    requests = []
    for entry in browser.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            request = message["params"]["request"]
            requests.append((request["url"], request.get("headers", {})))
    return requests


def test_every_pump_is_shown_and_the_token_leaves_the_url(browser, service):
    open_page(browser, service.page_url())

    pumps = service.api("GET", "/api/v1/pumps")["pumps"]
    assert len(pumps) == 8, "the embedded forecourt is 2 channels x 4 dispensers"
    wait(browser, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#pumps .pump")) == len(pumps))
    for pump in pumps:
        tile = tile_of(browser, pump["channel"], pump["dispenser"])
        # Numbered as the forecourt numbers them (the embedded one names none).
        assert tile.find_element(By.CSS_SELECTOR, ".pump-name").text == \
            f"Pump {pump['channel']}/{pump['dispenser']}"
        if pump["state"] == "idle":
            assert tile.find_element(By.CSS_SELECTOR, ".state-text").text.lower() == "idle"
            assert tile.find_element(By.CSS_SELECTOR, ".authorize-button").is_enabled()

    assert service.token not in browser.current_url
    assert browser.execute_script(f"return sessionStorage.getItem('{TOKEN_KEY}')") == service.token

    # The token kept in the session serves a reload of the bare address.
    open_page(browser, service.base + "/")
    assert len(browser.find_elements(By.CSS_SELECTOR, "#pumps .pump")) == len(pumps)

    requests = sent_requests(browser)
    leaked = [url for url, _ in requests if service.token in url]
    assert not leaked, f"the token went into a URL: {leaked}"
    events = [headers for url, headers in requests if url.endswith("/api/v1/events")]
    assert events, "the page never asked for the live events"
    assert all(h.get("Authorization") == f"Bearer {service.token}" for h in events)


def record_tile_changes(browser, tile):
    """Keeps every figure the tile shows from now on, however briefly."""
    browser.execute_script("""
        const tile = arguments[0];
        window.seen = [];
        const take = () => window.seen.push({
            state: tile.dataset.state,
            amount: tile.querySelector('.amount').textContent,
            volume: tile.querySelector('.volume').textContent,
            progress: tile.querySelector('.progress').value});
        new MutationObserver(take).observe(tile, {subtree: true, childList: true,
                                                  characterData: true, attributes: true});
    """, tile)


def authorize_with_money(tile, amount):
    Select(tile.find_element(By.CSS_SELECTOR, ".preset-kind")).select_by_value("amount")
    field = tile.find_element(By.CSS_SELECTOR, ".preset-value")
    field.clear()
    field.send_keys(str(amount))
    tile.find_element(By.CSS_SELECTOR, ".authorize-button").click()


def transaction_row(browser, channel, dispenser, after_id):
    """The cells of the newest listed transaction of the pump after after_id.
    Read in one script: the list is redrawn whenever an event arrives."""
    rows = browser.execute_script("""
        return [...document.querySelectorAll('#transactions tbody tr')].map(
            (row) => [...row.cells].map((cell) => cell.textContent));""")
    for cells in rows:
        if int(cells[0]) > after_id and cells[1] == f"{channel}/{dispenser}":
            return cells
    return None


def assert_filled_gradually(seen, preset):
    amounts = [float(s["amount"]) for s in seen]
    assert amounts == sorted(amounts), f"the money shown went backwards: {amounts}"
    # The live progress shows several figures on the way, not only the state
    # changes at the start and the end.
    between = {a for a in amounts if 0 < a < preset}
    assert len(between) >= 3, f"too few figures between 0 and the preset: {amounts}"
    assert "fuelling" in {s["state"] for s in seen}
    bars = [s for s in seen if 0 < s["progress"] < 1]
    assert bars, "the progress bar never stood between empty and full"
    for s in bars:
        assert s["progress"] == pytest.approx(float(s["amount"]) / preset, abs=0.01)


def test_money_preset_delivery_fills_and_its_sale_is_paid(browser, service, artifacts):
    open_page(browser, service.page_url())
    channel, dispenser = idle_pump(service)
    before = service.api("GET", "/api/v1/transactions?limit=1")["transactions"]
    last_id = before[0]["id"] if before else 0
    tile = tile_of(browser, channel, dispenser)
    record_tile_changes(browser, tile)

    authorize_with_money(tile, MONEY_PRESET)
    found = wait(browser, lambda d: transaction_row(d, channel, dispenser, last_id),
                 timeout=DELIVERY_TIMEOUT_S, message="no transaction row for the delivery")
    assert error_line(browser) == ""
    assert_filled_gradually(browser.execute_script("return window.seen"), MONEY_PRESET)

    cells = found
    tx_id = int(cells[0])
    recorded = service.api("GET", "/api/v1/transactions?state=open")["transactions"]
    tx = next(t for t in recorded if t["id"] == tx_id)
    assert tx["preset"] == {"kind": "amount", "value": MONEY_PRESET}
    assert tx["amount"] == pytest.approx(MONEY_PRESET)
    assert cells[4] == f"{tx['volume']:.2f}" and float(cells[4]) > 0
    assert cells[6] == f"{MONEY_PRESET:.2f}"
    assert cells[7] == "payable"
    assert cells[8] == "A-95"
    # A finished pump takes the next delivery; stopping it has nothing to stop.
    wait(browser, lambda d: tile.get_attribute("data-state") in ("finished", "idle", "calling"))
    assert tile.find_element(By.CSS_SELECTOR, ".authorize-button").is_enabled()
    assert not tile.find_element(By.CSS_SELECTOR, ".stop-button").is_enabled()

    click_in_row(browser, tx_id, "pay")
    wait(browser, lambda d: transaction_row(d, channel, dispenser, last_id) is None,
         message="the paid sale stayed in the list of sales to pay")
    assert error_line(browser) == ""
    paid = service.api("GET", "/api/v1/transactions?state=paid")["transactions"]
    assert any(t["id"] == tx_id and t["state"] == "paid" for t in paid)

    Select(browser.find_element(By.ID, "tx-filter")).select_by_value("paid")
    wait(browser, lambda d: d.find_elements(By.ID, f"tx-{tx_id}"))
    assert browser.find_element(By.ID, f"tx-{tx_id}").get_attribute("data-state") == "paid"
    assert not browser.find_element(By.ID, f"tx-{tx_id}").find_elements(By.CSS_SELECTOR,
                                                                       ".pay-button")
    assert service.api("GET", f"/api/v1/sales/{tx_id}")["paid_by"] == "page"
    Select(browser.find_element(By.ID, "tx-filter")).select_by_value("payable")


def test_a_refused_token_is_one_clear_line(browser, service):
    browser.get(service.base + "/#token=not-the-token")
    wait(browser, lambda d: error_line(d) != "", message="no error shown for a wrong token")
    line = error_line(browser)
    assert "failed" in line and "\n" not in line
    assert browser.find_element(By.ID, "link").get_attribute("data-link") == "down"
    assert not browser.find_elements(By.CSS_SELECTOR, "#pumps .pump")


def test_a_page_without_token_says_where_to_get_one(browser, service):
    browser.get(service.base + "/")
    browser.execute_script("sessionStorage.clear()")
    browser.get(service.base + "/")
    wait(browser, lambda d: "token" in error_line(d))
    assert "#token=" in error_line(browser)


def test_a_bad_preset_is_refused_before_any_request(browser, service):
    open_page(browser, service.page_url())
    channel, dispenser = idle_pump(service)
    tile = tile_of(browser, channel, dispenser)
    sent_requests(browser)  # forget what loading the page sent
    authorize_with_money(tile, -5)
    wait(browser, lambda d: error_line(d) != "")
    assert "above 0" in error_line(browser)
    assert not [url for url, _ in sent_requests(browser) if url.endswith("/authorize")]
    state = service.api("GET", f"/api/v1/pumps/{channel}/{dispenser}")["state"]
    assert state == "idle"


def deliver_through_api(service, amount):
    """A whole delivery on an idle pump, driven from the API alone."""
    channel, dispenser = idle_pump(service)
    before = service.api("GET", "/api/v1/transactions?limit=1")["transactions"]
    last_id = before[0]["id"] if before else 0
    service.api("POST", f"/api/v1/pumps/{channel}/{dispenser}/authorize", {"amount": amount})
    deadline = time.monotonic() + DELIVERY_TIMEOUT_S
    while time.monotonic() < deadline:
        newest = service.api("GET", "/api/v1/transactions?limit=1")["transactions"]
        if newest and newest[0]["id"] > last_id:
            return newest[0]
        time.sleep(0.2)
    pytest.fail(f"no transaction recorded for {channel}/{dispenser} within {DELIVERY_TIMEOUT_S} s")


def newest_transaction_id(service):
    newest = service.api("GET", "/api/v1/transactions?limit=1")["transactions"]
    return newest[0]["id"] if newest else 0


def test_after_a_restart_the_page_resumes_and_gets_what_it_missed(browser, service):
    # A transaction already paid is not in the open list the page loads, yet
    # the page must resume after it, not from the start.
    if newest_transaction_id(service) == 0:
        service.api("POST", f"/api/v1/transactions/{deliver_through_api(service, 20)['id']}/clear")
    known = newest_transaction_id(service)
    open_page(browser, service.page_url())

    # The page cannot reach the events while the service restarts and a delivery
    # is recorded: only the replay after Last-Event-ID can bring it.
    browser.execute_cdp_cmd("Network.enable", {})
    browser.execute_cdp_cmd("Network.setBlockedURLs", {"urls": ["*/api/v1/events*"]})
    try:
        service.stop()
        wait(browser, lambda d: d.find_element(By.ID, "link").get_attribute("data-link")
             == "reconnecting", message="the page did not notice the lost stream")
        service.start()
        missed = deliver_through_api(service, 40)
        assert not browser.find_elements(By.ID, f"tx-{missed['id']}")
        sent_requests(browser)  # forget the requests before the line is back
    finally:
        browser.execute_cdp_cmd("Network.setBlockedURLs", {"urls": []})
    wait(browser, lambda d: d.find_elements(By.ID, f"tx-{missed['id']}"), timeout=30,
         message="the transaction recorded while away never reached the page")
    assert browser.find_element(By.ID, "link").get_attribute("data-link") == "live"
    resumed = [h for url, h in sent_requests(browser) if url.endswith("/api/v1/events")]
    assert resumed and resumed[-1].get("Last-Event-ID") == str(known)
    # A refresh that failed while the service was away takes its error back.
    wait(browser, lambda d: error_line(d) == "", timeout=12,
         message="an error of the restart stayed on the page")


def test_stop_resume_and_emergency_stop_act_on_the_pump(browser, service):
    open_page(browser, service.page_url())
    channel, dispenser = idle_pump(service)
    tile = tile_of(browser, channel, dispenser)
    state = lambda: tile.get_attribute("data-state")  # noqa: E731
    button = lambda name: tile.find_element(By.CSS_SELECTOR, f".{name}-button")  # noqa: E731

    authorize_with_money(tile, 5000)
    wait(browser, lambda d: state() == "fuelling", message="the delivery did not start")
    button("stop").click()
    wait(browser, lambda d: state() == "suspended", message="stop did not suspend the delivery")
    assert button("authorize").text == "Resume"
    button("authorize").click()
    wait(browser, lambda d: state() == "fuelling", message="the delivery did not resume")

    browser.find_element(By.ID, "emergency-stop").click()
    wait(browser, lambda d: state() == "suspended", message="emergency stop left the pump running")
    assert error_line(browser) == ""
    assert service.api("GET", f"/api/v1/pumps/{channel}/{dispenser}")["state"] == "suspended"
    # It holds: the banner is up and Resume cannot be clicked until released.
    latch = browser.find_element(By.ID, "latch")
    wait(browser, lambda d: latch.is_displayed(), message="no emergency stop banner")
    assert not button("authorize").is_enabled()
    browser.find_element(By.ID, "emergency-release").click()
    browser.switch_to.alert.dismiss()  # asked first; not released
    assert latch.is_displayed()
    browser.find_element(By.ID, "emergency-release").click()
    browser.switch_to.alert.accept()
    wait(browser, lambda d: not latch.is_displayed(), message="the release did not clear the banner")
    assert service.api("GET", "/api/v1/emergency-stop") == {"latched": False}
    assert button("authorize").is_enabled()

    # A second stop ends the delivery, which is then recorded.
    button("stop").click()
    found = wait(browser, lambda d: transaction_row(d, channel, dispenser, 0),
                 timeout=DELIVERY_TIMEOUT_S, message="the stopped delivery was not recorded")
    assert 0 < float(found[6]) < 5000
    assert error_line(browser) == ""


SIZES = [("desktop", 1366, 768), ("phone", 390, 844)]


def set_viewport(browser, width, height):
    browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                            {"width": width, "height": height, "deviceScaleFactor": 1,
                             "mobile": width < 600})


@pytest.fixture
def viewport(browser):
    yield lambda width, height: set_viewport(browser, width, height)
    browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})


@pytest.mark.parametrize("name,width,height", SIZES, ids=[s[0] for s in SIZES])
def test_the_page_fits_its_screen_with_touch_targets_and_named_buttons(
        browser, service, artifacts, viewport, name, width, height):
    viewport(width, height)
    # A paid and a payable sale, so that the list shows both.
    paid = deliver_through_api(service, 30)
    service.api("POST", f"/api/v1/sales/{paid['id']}/pay", {"pos": "till-1"})
    deliver_through_api(service, 25)
    open_page(browser, service.page_url())
    wait(browser, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#pumps .pump")) == 8)
    Select(browser.find_element(By.ID, "tx-filter")).select_by_value("")
    wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, '#transactions tr[data-state="paid"]')
         and d.find_elements(By.CSS_SELECTOR, '#transactions tr[data-state="payable"]'))
    wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#grades .grade"))

    # No sideways scrolling of the page itself.
    widths = browser.execute_script(
        "return [document.documentElement.scrollWidth, window.innerWidth]")
    assert widths[0] <= widths[1], f"the page is {widths[0]} px wide in a {widths[1]} px window"
    # Every control a finger presses is at least 44 px each way.
    small = browser.execute_script("""
        return [...document.querySelectorAll('button, select, input[type=text], input[type=number]')]
          .filter((e) => e.offsetParent !== null)
          .map((e) => [e.getAttribute('aria-label') || e.textContent || e.className,
                       e.getBoundingClientRect().width, e.getBoundingClientRect().height])
          .filter(([, w, h]) => w < 44 || h < 44);""")
    assert not small, f"touch targets under 44 px: {small}"
    # Each pump's buttons name their pump; every tile shows its grades' prices.
    for c, d in [(c, d) for c in (1, 2) for d in (1, 2, 3, 4)]:
        tile = tile_of(browser, c, d)
        assert tile.find_element(By.CSS_SELECTOR, ".stop-button").accessible_name == \
            f"Stop pump {c}/{d}"
        assert tile.find_element(By.CSS_SELECTOR, ".authorize-button").accessible_name in \
            (f"Authorize pump {c}/{d}", f"Resume pump {c}/{d}")
        grades = tile.find_element(By.CSS_SELECTOR, ".grade-prices").text
        assert "A-95" in grades and "A-92" in grades, grades
    pay = browser.find_element(By.CSS_SELECTOR, '#transactions tr[data-state="payable"] .pay-button')
    assert re.fullmatch(r"Pay sale \d+", pay.accessible_name)
    # Payable and paid look different, and say so in words too.
    looks = browser.execute_script("""
        const cell = (state) => document.querySelector(
            `#transactions tr[data-state="${state}"] .sale-state`);
        return ['payable', 'paid'].map((state) => [cell(state).textContent,
            getComputedStyle(cell(state)).color, getComputedStyle(cell(state), '::before').content]);""")
    assert looks[0][0].startswith("payable") and looks[1][0] == "paid"
    assert looks[0][1:] != looks[1][1:]

    # The pumps, and the sale list (cards on a phone), for the README.
    browser.execute_script("window.scrollTo(0, 0)")
    shots = [artifacts / f"forecourt-page-{name}.png", artifacts / f"forecourt-sales-{name}.png"]
    assert browser.save_screenshot(str(shots[0]))
    browser.execute_script("document.getElementById('tx-heading').scrollIntoView()")
    assert browser.save_screenshot(str(shots[1]))
    if os.environ.get("VM30_UPDATE_DOCS_SCREENSHOT"):
        # Refreshes the pictures of the README on request only: a test run leaves the tree alone.
        # The README shows the desktop's pumps and the phone's sale cards.
        shown = {"forecourt-page-desktop.png": "forecourt-page.png",
                 "forecourt-sales-phone.png": "forecourt-sales-phone.png"}
        for shot in shots:
            if shot.name in shown:
                shutil.copyfile(shot, REPO / "docs" / shown[shot.name])
    Select(browser.find_element(By.ID, "tx-filter")).select_by_value("payable")


def test_a_calling_pump_stands_out_from_an_idle_one(browser, service):
    open_page(browser, service.page_url())
    channel, dispenser = idle_pump(service)
    tile = tile_of(browser, channel, dispenser)
    idle = browser.execute_script(
        "const s = getComputedStyle(arguments[0]); return [s.backgroundColor, s.boxShadow];", tile)
    # The embedded dispensers lift no nozzle by themselves: the tile is given
    # the state a poll would give it, and drawn by the page's own style.
    calling = browser.execute_script("""
        arguments[0].dataset.state = 'calling';
        const s = getComputedStyle(arguments[0]);
        const badge = getComputedStyle(arguments[0].querySelector('.state'));
        return [s.backgroundColor, s.boxShadow, badge.backgroundColor];""", tile)
    assert calling[0] != idle[0], "a calling tile has the idle tile's background"
    assert calling[1] != "none"
    assert calling[2] != "rgba(0, 0, 0, 0)"
    browser.refresh()


def test_authorising_without_a_preset_takes_one_click(browser, service):
    open_page(browser, service.page_url())
    channel, dispenser = idle_pump(service)
    tile = tile_of(browser, channel, dispenser)
    tile.find_element(By.CSS_SELECTOR, ".authorize-button").click()
    wait(browser, lambda d: tile.get_attribute("data-state") == "fuelling",
         message="one click did not start an unlimited delivery")
    pump = service.api("GET", f"/api/v1/pumps/{channel}/{dispenser}")
    assert pump["preset"] is None and pump["sale_id"] is not None
    stop = tile.find_element(By.CSS_SELECTOR, ".stop-button")
    stop.click()
    wait(browser, lambda d: tile.get_attribute("data-state") == "suspended")
    stop.click()
    wait(browser, lambda d: service.api("GET", f"/api/v1/sales/{pump['sale_id']}")["state"]
         == "payable", timeout=DELIVERY_TIMEOUT_S)
    assert error_line(browser) == ""


def row_text(browser, sale):
    """The sale's row as text, read in one script: the list is redrawn
    whenever an event arrives, so an element found first may be gone."""
    return browser.execute_script(
        "const row = document.getElementById(arguments[0]); return row && row.textContent;",
        f"tx-{sale}") or ""


def row_button_enabled(browser, sale, name):
    return browser.execute_script(
        "const b = document.querySelector(arguments[0]); return b ? !b.disabled : null;",
        f"#tx-{sale} .{name}-button")


def click_in_row(browser, sale, name):
    def click(d):
        try:
            d.find_element(By.CSS_SELECTOR, f"#tx-{sale} .{name}-button").click()
            return True
        except StaleElementReferenceException:
            return False  # redrawn between the find and the click: find it again
    wait(browser, click, message=f"no {name} button for sale {sale}")


def test_a_till_locks_and_pays_a_sale_another_till_cannot_touch(browser, service):
    open_page(browser, service.page_url())
    sale = deliver_through_api(service, 15)["id"]
    wait(browser, lambda d: d.find_elements(By.ID, f"tx-{sale}"))
    click_in_row(browser, sale, "lock")
    wait(browser, lambda d: "locked by page" in row_text(d, sale))
    assert service.api("GET", f"/api/v1/sales/{sale}")["lock"]["pos"] == "page"
    click_in_row(browser, sale, "unlock")
    wait(browser, lambda d: "locked by" not in row_text(d, sale))
    # Another till takes it: this page can neither lock nor pay it.
    service.api("POST", f"/api/v1/sales/{sale}/lock", {"pos": "till-2"})
    wait(browser, lambda d: "locked by till-2" in row_text(d, sale),
         message="the other till's lock did not reach the list")
    assert row_button_enabled(browser, sale, "pay") is False
    assert row_button_enabled(browser, sale, "lock") is False
    service.api("POST", f"/api/v1/sales/{sale}/unlock", {"pos": "till-2"})
    wait(browser, lambda d: row_button_enabled(d, sale, "pay") is True)
    click_in_row(browser, sale, "pay")
    wait(browser, lambda d: not d.find_elements(By.ID, f"tx-{sale}"))
    assert service.api("GET", f"/api/v1/sales/{sale}")["state"] == "paid"
    assert error_line(browser) == ""


def test_a_grade_is_priced_from_its_form_and_a_shift_closes_with_its_report(browser, service):
    open_page(browser, service.page_url())
    form = wait(browser, lambda d: d.find_elements(By.ID, "grade-2"))[0]
    field = form.find_element(By.CSS_SELECTOR, ".price-0")
    field.clear()
    field.send_keys("47.5")
    form.find_element(By.CSS_SELECTOR, "button").click()
    wait(browser, lambda d: "A-92:" in d.find_element(By.ID, "grade-result").text)
    assert "pumps now" in browser.find_element(By.ID, "grade-result").text
    assert service.api("GET", "/api/v1/grades")["grades"][1]["prices"] == [47.5, 49.5]
    wait(browser, lambda d: "47.50" in tile_of(d, 1, 1).find_element(
        By.CSS_SELECTOR, ".grade-prices").text, message="the tiles do not show the new price")

    browser.find_element(By.ID, "close-shift").click()
    browser.switch_to.alert.accept()
    report = wait(browser, lambda d: d.find_element(By.ID, "shift-report").is_displayed()
                  and d.find_element(By.ID, "shift-summary"))
    assert report.text.startswith("Shift ")
    rows = browser.find_elements(By.CSS_SELECTOR, "#shift-pumps tbody tr")
    assert len(rows) == 8
    assert error_line(browser) == ""
