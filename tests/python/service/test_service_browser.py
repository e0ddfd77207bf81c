"""The search page in a real browser: headless Chromium driven by Selenium (chromium-driver),
against ``kelbrac serve`` started on a free port of 127.0.0.1."""

import os
import shutil
import urllib.parse

import pytest

webdriver = pytest.importorskip("selenium.webdriver",
                                reason="Selenium is not installed (Debian: python3-selenium)")
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

WAIT_S = 60  # bound of every wait (the sanitizer pass is slow)
BROWSER_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1280,1000"]
# The sanitizer pass preloads the ASan runtime into every child process; the browser is not
# ours to check, so it runs without it.
SANITIZER_VARS = ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def _browser_paths():
    browser = shutil.which("chromium") or shutil.which("chromium-browser")
    driver = shutil.which("chromedriver")
    if not browser or not driver:
        pytest.skip("no browser to test the page with: install Debian's chromium and "
                    "chromium-driver (scripts/setup.sh does)")
    return browser, driver


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    binary, driver_path = _browser_paths()
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for flag in BROWSER_FLAGS:
        options.add_argument(flag)
    options.add_argument(f"--user-data-dir={tmp_path_factory.mktemp('chromium-profile')}")
    env = {k: v for k, v in os.environ.items() if k not in SANITIZER_VARS}
    try:
        driver = webdriver.Chrome(service=Service(driver_path, env=env), options=options)
    except WebDriverException as exc:
        if os.environ.get("KELBRAC_LSAN_CHECK") == "1":
            pytest.skip(f"Chromium does not start in the sanitizer pass: {exc.msg}")
        raise
    driver.set_page_load_timeout(WAIT_S)
    try:
        yield driver
    finally:
        driver.quit()


def _wait(driver, condition, what):
    return WebDriverWait(driver, WAIT_S).until(lambda d: condition(d), message=what)


def _type(driver, element_id, text):
    box = driver.find_element(By.ID, element_id)
    box.clear()
    box.send_keys(text)


def _rows(driver):
    return driver.find_elements(By.CSS_SELECTOR, "#hits tbody tr")


def _depictions_drawn(driver):
    """Every hit row and the query show a loaded picture."""
    return driver.execute_script(
        "const rows = [...document.querySelectorAll('#hits tbody tr')];"
        "const imgs = rows.map(r => r.querySelector('img'))"
        "  .concat([document.getElementById('query-depiction')]);"
        "return rows.length > 0 && imgs.every(i => i && i.complete && i.naturalWidth > 0);")


def test_search_page_shows_hits_with_depictions_and_errors(browser, served, reference):
    browser.get(served + "/")
    _wait(browser, lambda d: "molecules" in d.find_element(By.ID, "database").text,
          "the database description")
    assert browser.find_element(By.ID, "database").text.startswith("molecules.h5: 40 molecules")

    query = "CC(=O)Oc1ccccc1C(=O)O"
    _type(browser, "smiles", query)
    _type(browser, "threshold", "0.3")
    _type(browser, "limit", "6")
    browser.find_element(By.ID, "search").click()
    _wait(browser, lambda d: d.find_element(By.ID, "results").is_displayed() and _rows(d), "hits")

    expected = reference.search(query, 0.3, 6, with_smiles=True)
    rows = [[c.text for c in r.find_elements(By.TAG_NAME, "td")] for r in _rows(browser)]
    assert [(r[0], r[2], r[3], r[4]) for r in rows] == [
        (str(n), i, f"{s:.3f}", smi) for n, (i, s, smi) in enumerate(expected, 1)]
    _wait(browser, _depictions_drawn, "every depiction drawn")
    status = browser.find_element(By.ID, "status").text
    assert status.startswith(f"{len(expected)} hits at similarity ≥ 0.3 in ")
    assert "/api/search.csv?" in browser.find_element(By.ID, "csv").get_attribute("href")

    _type(browser, "smiles", "C1CC")
    browser.find_element(By.ID, "search").click()
    error = browser.find_element(By.ID, "error")
    _wait(browser, lambda d: error.is_displayed(), "the error message")
    assert error.text == "cannot parse SMILES 'C1CC'"
    assert not browser.find_element(By.ID, "results").is_displayed()

    # An example molecule runs its search at once.
    browser.find_element(By.CSS_SELECTOR, "button.example[data-smiles='CN1C=NC2=C1C(=O)N(C(=O)N2C)C']").click()
    _wait(browser, lambda d: d.find_element(By.ID, "results").is_displayed(), "the example's hits")
    assert _rows(browser)[0].find_elements(By.TAG_NAME, "td")[2].text == "caffeine"
    assert not error.is_displayed()

    # Everything the page loaded came from the service itself.
    loaded = browser.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name);")
    assert loaded and all(url.startswith(served + "/") for url in loaded), loaded


def test_search_page_k_nearest_and_metric(browser, served, reference):
    browser.get(served + "/")
    _wait(browser, lambda d: "molecules" in d.find_element(By.ID, "database").text,
          "the database description")
    query = "CC(=O)Oc1ccccc1C(=O)O"
    _type(browser, "smiles", query)
    _type(browser, "k", "4")
    Select(browser.find_element(By.ID, "metric")).select_by_value("dice")
    assert not browser.find_element(By.ID, "alpha").is_displayed()
    browser.find_element(By.ID, "search").click()
    _wait(browser, lambda d: d.find_element(By.ID, "results").is_displayed() and _rows(d)
          and d.find_element(By.ID, "status").text.startswith("the 4 nearest"), "the 4 nearest")
    expected = reference.top_k(query, 4, metric="dice", with_smiles=True)
    rows = [[c.text for c in r.find_elements(By.TAG_NAME, "td")] for r in _rows(browser)]
    assert [(r[2], r[3]) for r in rows] == [(i, f"{s:.3f}") for i, s, _ in expected]
    assert "k=4" in browser.current_url and "metric=dice" in browser.current_url

    # Tversky shows its weights; alpha 1, beta 0 asks how much of the query a molecule holds.
    Select(browser.find_element(By.ID, "metric")).select_by_value("tversky")
    assert browser.find_element(By.ID, "alpha").is_displayed()
    _type(browser, "k", "3")
    browser.find_element(By.ID, "search").click()
    expected = reference.top_k(query, 3, metric="tversky", alpha=1.0, beta=0.0)
    _wait(browser, lambda d: d.find_element(By.ID, "status").text.startswith("the 3 nearest"), "the 3 nearest")
    rows = [[c.text for c in r.find_elements(By.TAG_NAME, "td")] for r in _rows(browser)]
    assert [(r[2], r[3]) for r in rows] == [(i, f"{s:.3f}") for i, s in expected]


def test_search_page_by_stored_id(browser, served, reference, molecules):
    """A stored molecule's id is a query: its fingerprint is searched, its SMILES drawn, and
    the page address and the CSV link repeat the search by id."""
    smiles, mol_id = molecules[5]
    browser.get(served + "/")
    _wait(browser, lambda d: "molecules" in d.find_element(By.ID, "database").text, "the description")
    Select(browser.find_element(By.ID, "query-kind")).select_by_value("id")
    assert browser.find_element(By.ID, "query-label").text == "Stored molecule id"
    _type(browser, "smiles", mol_id)
    _type(browser, "k", "")
    _type(browser, "threshold", "0.3")
    _type(browser, "limit", "5")
    browser.find_element(By.ID, "search").click()
    _wait(browser, lambda d: d.find_element(By.ID, "results").is_displayed() and _rows(d), "hits")
    expected = reference.search(reference.stored_fingerprint(mol_id), 0.3, 5, with_smiles=True)
    rows = [[c.text for c in r.find_elements(By.TAG_NAME, "td")] for r in _rows(browser)]
    assert [(r[2], r[3], r[4]) for r in rows] == [(i, f"{s:.3f}", smi) for i, s, smi in expected]
    _wait(browser, _depictions_drawn, "every depiction drawn, the query's from its stored SMILES")
    assert "smiles=" + urllib.parse.quote(smiles, safe="") in \
        browser.find_element(By.ID, "query-depiction").get_attribute("src").replace("+", "%20")
    assert "/api/search.csv?id=" in browser.find_element(By.ID, "csv").get_attribute("href")

    # The page address repeats the search by id; an unknown id says so.
    browser.get(browser.current_url)
    _wait(browser, lambda d: d.find_element(By.ID, "results").is_displayed() and _rows(d), "the linked search")
    assert Select(browser.find_element(By.ID, "query-kind")).first_selected_option.get_attribute("value") == "id"
    _type(browser, "smiles", "NO-SUCH-ID")
    browser.find_element(By.ID, "search").click()
    error = browser.find_element(By.ID, "error")
    _wait(browser, lambda d: error.is_displayed(), "the error message")
    assert error.text == "unknown molecule id 'NO-SUCH-ID'"

def test_substructure_tab_in_the_browser(browser, served_pattern, molecules):
    """The substructure tab: hits with depictions, an error, an example, a linked search."""
    from test_service_substructure import expected_hits

    browser.get(served_pattern + "/")
    _wait(browser, lambda d: "molecules" in d.find_element(By.ID, "database").text, "the description")
    assert not browser.find_element(By.ID, "substructure-panel").is_displayed()
    browser.find_element(By.ID, "tab-substructure").click()
    assert browser.find_element(By.ID, "substructure-panel").is_displayed()
    assert not browser.find_element(By.ID, "search-form").is_displayed()

    _type(browser, "sub-query", "c1ccc(O)cc1")
    _type(browser, "sub-limit", "50")
    browser.find_element(By.ID, "sub-search").click()
    rows_css = "#sub-hits tbody tr"
    _wait(browser, lambda d: d.find_element(By.ID, "sub-results").is_displayed()
          and d.find_elements(By.CSS_SELECTOR, rows_css), "the hits")
    expected = expected_hits(molecules, "c1ccc(O)cc1")
    rows = [[c.text for c in r.find_elements(By.TAG_NAME, "td")]
            for r in browser.find_elements(By.CSS_SELECTOR, rows_css)]
    assert {r[2] for r in rows} == expected and [r[0] for r in rows] == [str(n) for n in range(1, len(rows) + 1)]
    stored = dict((i, s) for s, i in molecules)
    assert all(r[3] == stored[r[2]] for r in rows)
    _wait(browser, lambda d: d.execute_script(
        "const imgs = [...document.querySelectorAll('#sub-hits tbody img')];"
        "return imgs.length > 0 && imgs.every(i => i.complete && i.naturalWidth > 0);"), "depictions")
    status = browser.find_element(By.ID, "sub-status").text
    assert status.startswith(f"{len(expected)} molecules contain the query (") and "checked" in status

    _type(browser, "sub-query", "C(")
    browser.find_element(By.ID, "sub-search").click()
    error = browser.find_element(By.ID, "sub-error")
    _wait(browser, lambda d: error.is_displayed(), "the error message")
    assert error.text == "cannot parse 'C(' as SMARTS or SMILES"

    # An example runs at once, and the page address repeats the search.
    browser.find_element(By.CSS_SELECTOR, "button.sub-example[data-query='c1ccc2ccccc2c1']").click()
    _wait(browser, lambda d: d.find_element(By.ID, "sub-results").is_displayed(), "the example's hits")
    assert {r.find_elements(By.TAG_NAME, "td")[2].text
            for r in browser.find_elements(By.CSS_SELECTOR, rows_css)} == expected_hits(molecules, "c1ccc2ccccc2c1")
    browser.get(browser.current_url)
    _wait(browser, lambda d: d.find_element(By.ID, "sub-results").is_displayed(), "the linked search")
    assert browser.find_element(By.ID, "sub-query").get_attribute("value") == "c1ccc2ccccc2c1"
    browser.find_element(By.ID, "tab-similarity").click()
    assert browser.find_element(By.ID, "search-form").is_displayed()
    assert not browser.find_element(By.ID, "substructure-panel").is_displayed()
