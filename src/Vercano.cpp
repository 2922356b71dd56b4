// The package unit: the package's entry points, package information and
// version record.
