package host

// RecordedCall is one RPC call of the plug-in, one JSON line of the record file
// (jsonl.Recorder[RecordedCall]). It is written before the call is answered, so that a
// reader sees every call that was answered before the plug-in went on.
type RecordedCall struct {
	Method string `json:"method"`
	Args   any    `json:"args"`
}
