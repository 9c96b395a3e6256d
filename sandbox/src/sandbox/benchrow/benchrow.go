// Package benchrow is the form in which the benchmarks under bench/ hand their figures to
// the report (bench/report): one JSON file per benchmark, each figure beside the anchor
// measured in the same run.
package benchrow

import (
	"encoding/json"
	"os"
)

// Row is one figure of the report.
type Row struct {
	Figure string `json:"figure"`
	Unit   string `json:"unit"`
	// Project is the plug-in's figure; Anchor what the same work costs the anchor, nil
	// when the figure has none (the ratio is then left out).
	Project    float64  `json:"project"`
	Anchor     *float64 `json:"anchor,omitempty"`
	AnchorName string   `json:"anchorName,omitempty"`
	// Goal says what the figure should reach, in words ("<= 2 x anchor"); Met whether it
	// did. Both are empty for a figure without a goal.
	Goal string `json:"goal,omitempty"`
	Met  *bool  `json:"met,omitempty"`
}

// File is what one benchmark writes: its figures and lines worth reading beside them
// (sizes, counts, conditions of the run).
type File struct {
	Bench string   `json:"bench"`
	Rows  []Row    `json:"rows"`
	Notes []string `json:"notes,omitempty"`
}

// Of makes a row with an anchor.
func Of(figure, unit string, project, anchor float64, anchorName string) Row {
	return Row{Figure: figure, Unit: unit, Project: project, Anchor: &anchor, AnchorName: anchorName}
}

// Alone makes a row without an anchor.
func Alone(figure, unit string, project float64) Row {
	return Row{Figure: figure, Unit: unit, Project: project}
}

// WithGoal returns r with its goal and whether it was met.
func (r Row) WithGoal(goal string, met bool) Row {
	r.Goal, r.Met = goal, &met
	return r
}

// Write writes f to path; nothing when path is empty.
func Write(path string, f File) error {
	if path == "" {
		return nil
	}
	data, err := json.MarshalIndent(f, "", "  ")
	if err != nil {
		return err
	}
	return os.WriteFile(path, append(data, '\n'), 0o644)
}

// Read reads a file that Write wrote.
func Read(path string) (File, error) {
	var f File
	data, err := os.ReadFile(path)
	if err != nil {
		return f, err
	}
	err = json.Unmarshal(data, &f)
	return f, err
}
