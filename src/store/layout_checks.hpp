#pragma once
// Structure checks that run when an existing database file is opened, before any table call,
// read or allocation that a hostile file could mislead. Each failure is a std::runtime_error
// naming the file and the link, attribute or dataset at fault.
#include <hdf5.h>

#include <string>

namespace layout {

//! Every link below the root is a hard link inside the file, and no object is reached twice (a
//! group shared by two bins would mix their clusters). Datasets whose data lives outside the
//! file are refused where they are opened (utils::requireDataInFile).
void checkLinksStayInFile(hid_t root, const std::string& fileName);

//! "MoleculeDataTable", where present, is a one-dimensional dataset of exactly the row layout
//! this library writes, and the file stores the rows it declares.
void checkTables(hid_t root, const std::string& fileName);

//! The same for the stored id map "MolIdIndexTable"; it is only a copy, so one that fails is
//! not an error: it is rebuilt from "MoleculeDataTable" (and replaced where writing is allowed).
bool idIndexTableUsable(hid_t root);

}  // namespace layout
