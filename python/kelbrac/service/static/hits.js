// What both tabs of the page show of a hit: table cells and 2D depictions.
// Text from the database is only ever set with textContent, never parsed as HTML.
"use strict";

function depictionUrl(smiles) {
  return "/api/depict?" + new URLSearchParams({ smiles });
}

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

// A table row's rank and the picture of its molecule (drawn from its stored SMILES).
function rankAndPicture(row, rank, smiles) {
  cell(row, String(rank), "rank");
  const picture = row.insertCell();
  if (!smiles) {
    picture.textContent = "(no stored SMILES)";
    return;
  }
  const img = document.createElement("img");
  img.className = "depiction";
  img.width = 200;
  img.height = 150;
  img.alt = smiles;
  img.addEventListener("error", () => { picture.textContent = "(not drawn)"; });
  img.src = depictionUrl(smiles);
  picture.appendChild(img);
}
