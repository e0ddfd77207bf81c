// The search page: calls the service's own JSON API and shows the hits.
// Text from the database is only ever set with textContent, never parsed as HTML.
"use strict";

const $ = (id) => document.getElementById(id);

// The query is a SMILES, or the id of a stored molecule whose fingerprint is searched for.
const QUERY_KINDS = {
  smiles: { label: "Query SMILES", placeholder: "e.g. CC(=O)Oc1ccccc1C(=O)O", api: "/api/search",
            missing: "Enter a SMILES to search for." },
  id: { label: "Stored molecule id", placeholder: "e.g. an id of this database", api: "/api/search_by_id",
        missing: "Enter the id of a stored molecule to search for." },
};

const queryKind = () => $("query-kind").value;

function showQueryKind() {
  const kind = QUERY_KINDS[queryKind()];
  $("query-label").textContent = kind.label;
  $("smiles").placeholder = kind.placeholder;
}

// With k the k nearest molecules are asked for, however far: no threshold, no limit.
function searchParams() {
  const params = new URLSearchParams({ [queryKind()]: $("smiles").value.trim() });
  const k = $("k").value.trim();
  if (k) {
    params.set("k", k);
  } else {
    params.set("threshold", $("threshold").value);
    params.set("limit", $("limit").value);
  }
  const metric = $("metric").value;
  if (metric !== "tanimoto") params.set("metric", metric);
  if (metric === "tversky") {
    params.set("alpha", $("alpha").value);
    params.set("beta", $("beta").value);
  }
  return params;
}

function showError(message) {
  $("error").textContent = message;
  $("error").hidden = false;
  $("results").hidden = true;
}

async function describeDatabase() {
  try {
    const response = await fetch("/api/info");
    const info = await response.json();
    // "morgan radius=2 chirality=false (1024 bits)" reads as "morgan radius=2 (1024 bits)".
    const fingerprint = info.fingerprint.replace(/ \w+=false/g, "");
    $("database").textContent = `${info.name}: ${info.molecules.toLocaleString("en")} molecules, ` +
      `${fingerprint} fingerprints, ${info.mode} mode`;
    $("limit").max = info.limits.max_limit;
  } catch (e) {
    $("database").textContent = "The database description could not be loaded.";
  }
}

// The query's picture: its SMILES, or for a stored id the SMILES stored with it (none if
// the molecule was stored without one).
async function depictQuery(result) {
  const picture = $("query-depiction");
  let smiles = result.query;
  if (queryKind() === "id") {
    const response = await fetch("/api/molecules/" + encodeURIComponent(result.query));
    smiles = response.ok ? (await response.json()).smiles : "";
  }
  picture.hidden = !smiles;
  if (smiles) picture.src = depictionUrl(smiles);
}

function showHits(result) {
  const body = $("hits").tBodies[0];
  body.replaceChildren();
  result.hits.forEach((hit, i) => {
    const row = body.insertRow();
    rankAndPicture(row, i + 1, hit.smiles);
    cell(row, hit.id, "id");
    cell(row, hit.score.toFixed(3), "score");
    cell(row, hit.smiles, "smiles");
  });
  const n = result.count;
  const ms = (result.seconds * 1000).toFixed(1);
  if ($("k").value.trim()) {
    $("status").textContent = `the ${n} nearest molecule${n === 1 ? "" : "s"} in ${ms} ms`;
  } else {
    $("status").textContent = `${n} hit${n === 1 ? "" : "s"} at similarity ≥ ${result.threshold} ` +
      `in ${ms} ms` + (result.more ? ` (limit ${result.limit} reached: more molecules pass)` : "");
  }
  depictQuery(result).catch(() => { $("query-depiction").hidden = true; });
  $("error").hidden = true;
  $("results").hidden = false;
}

async function runSearch() {
  const params = searchParams();
  const kind = QUERY_KINDS[queryKind()];
  if (!params.get(queryKind())) {
    showError(kind.missing);
    return;
  }
  history.replaceState(null, "", "?" + params);
  $("csv").href = "/api/search.csv?" + params;
  $("search").disabled = true;
  $("status").textContent = "Searching…";
  try {
    params.set("with_smiles", "true");
    const response = await fetch(kind.api + "?" + params);
    const body = await response.json();
    if (response.ok) showHits(body);
    else showError(body.detail || `The service answered ${response.status}.`);
  } catch (e) {
    showError("The service could not be reached.");
  } finally {
    $("search").disabled = false;
  }
}

document.addEventListener("DOMContentLoaded", () => {
  describeDatabase();
  $("search-form").addEventListener("submit", (event) => {
    event.preventDefault();
    runSearch();
  });
  for (const button of document.querySelectorAll(".example")) {
    button.addEventListener("click", () => {
      $("query-kind").value = "smiles";
      showQueryKind();
      $("smiles").value = button.dataset.smiles;
      runSearch();
    });
  }
  $("query-kind").addEventListener("change", showQueryKind);
  // A page address with ?smiles=... or ?id=... (as left by a search) runs that search again.
  const given = new URLSearchParams(location.search);
  if (given.has("id")) {
    $("query-kind").value = "id";
    $("smiles").value = given.get("id");
  }
  showQueryKind();
  for (const name of ["smiles", "threshold", "limit", "k", "metric", "alpha", "beta"]) {
    if (given.has(name)) $(name).value = given.get(name);
  }
  const showWeights = () => { $("tversky-weights").hidden = $("metric").value !== "tversky"; };
  $("metric").addEventListener("change", showWeights);
  showWeights();
  if (given.get("smiles") || given.get("id")) runSearch();
});
