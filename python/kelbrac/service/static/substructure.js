// The substructure tab: calls /api/substructure and shows the molecules that contain the query.
// Text from the database is only ever set with textContent, never parsed as HTML.
"use strict";

(() => {
  const byId = (id) => document.getElementById(id);

  function showTab(substructure) {
    document.body.classList.toggle("substructure-mode", substructure);
    byId("substructure-panel").hidden = !substructure;
    byId("tab-similarity").setAttribute("aria-selected", String(!substructure));
    byId("tab-substructure").setAttribute("aria-selected", String(substructure));
  }

  function showError(message) {
    byId("sub-error").textContent = message;
    byId("sub-error").hidden = false;
    byId("sub-results").hidden = true;
  }

  function showHits(result) {
    const body = byId("sub-hits").tBodies[0];
    body.replaceChildren();
    result.hits.forEach((hit, i) => {
      const row = body.insertRow();
      rankAndPicture(row, i + 1, hit.smiles);
      cell(row, hit.id, "id");
      cell(row, hit.smiles || "", "smiles");
    });
    const n = result.count;
    let status = `${n} molecule${n === 1 ? "" : "s"} contain${n === 1 ? "s" : ""} the query ` +
      `(${result.candidates.toLocaleString("en")} candidates screened, ` +
      `${result.checked.toLocaleString("en")} checked) in ${(result.seconds * 1000).toFixed(1)} ms`;
    if (result.more) status += ` (limit ${result.limit} reached: more molecules may match)`;
    if (result.timed_out) status += " (stopped by the time limit: more molecules may match)";
    byId("sub-status").textContent = status;
    byId("sub-error").hidden = true;
    byId("sub-results").hidden = false;
  }

  async function runSearch() {
    const params = new URLSearchParams({
      query: byId("sub-query").value.trim(),
      limit: byId("sub-limit").value,
    });
    if (!params.get("query")) {
      showError("Enter a SMARTS or SMILES to search for.");
      return;
    }
    history.replaceState(null, "", "?tab=substructure&" + params);
    byId("sub-search").disabled = true;
    byId("sub-status").textContent = "Searching…";
    try {
      params.set("with_smiles", "true");
      const response = await fetch("/api/substructure?" + params);
      const body = await response.json();
      if (response.ok) showHits(body);
      else showError(body.detail || `The service answered ${response.status}.`);
    } catch (e) {
      showError("The service could not be reached.");
    } finally {
      byId("sub-search").disabled = false;
    }
  }

  document.addEventListener("DOMContentLoaded", () => {
    byId("tab-similarity").addEventListener("click", () => showTab(false));
    byId("tab-substructure").addEventListener("click", () => showTab(true));
    byId("sub-form").addEventListener("submit", (event) => {
      event.preventDefault();
      runSearch();
    });
    for (const button of document.querySelectorAll(".sub-example")) {
      button.addEventListener("click", () => {
        byId("sub-query").value = button.dataset.query;
        runSearch();
      });
    }
    // A page address with ?tab=substructure&query=... (as left by a search) runs it again.
    const given = new URLSearchParams(location.search);
    if (given.get("tab") !== "substructure") return;
    showTab(true);
    if (given.has("limit")) byId("sub-limit").value = given.get("limit");
    if (given.get("query")) {
      byId("sub-query").value = given.get("query");
      runSearch();
    }
  });
})();
