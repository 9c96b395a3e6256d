package platform

import (
	"archive/zip"
	"bytes"
	"crypto/sha256"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"io/fs"
	"mime"
	"net/http"
	"os"
	"path"
	"path/filepath"
	"sort"
	"strings"
	"sync"
	"syscall"
	"time"
)

// The file trees of the applications.
//
// Every application has a tree of files of its own, the stand-in for its container's
// file system: a directory below the platform's files directory (a temporary directory
// that Close removes), created when first written. The agent's file endpoints (agent.go)
// change it; the control interface lists it (control.go); the state can seed it
// (App.Files).
//
// A remote path names a place in the tree, relative to its root. It arrives as decoded
// URL segments (or, in a list of paths, split at "/") and obeys these rules, else the
// request is refused with 400: no segment holds "/" (sent as "%2F") or NUL, none is "..",
// and the path does not start with "/" (an empty first segment). Empty and "." segments
// fall away, so "" and "/" end as the root; a path that ends in "/" names a directory.
// Symbolic links in the tree are followed on the way to a place only where they lead to
// a place inside the tree; one that leads outside refuses the request with 400. Nothing
// outside the tree is ever written or removed.

// fileTree is one application's tree of files.
type fileTree struct {
	mu   sync.Mutex // held while the tree is read or changed
	root string     // a real path: no symbolic link on the way to it
}

// fileError is a refusal of a file request: its status and the text of the agent's error
// body.
type fileError struct {
	status int
	text   string
}

func (e *fileError) Error() string { return e.text }

func refuse(format string, args ...any) error {
	return &fileError{400, fmt.Sprintf(format, args...)}
}

// notDirError tells that an element on the way to a place is not a directory.
type notDirError struct{ rel string }

func (e *notDirError) Error() string { return fmt.Sprintf("%q is not a directory", e.rel) }

// remotePath checks a remote path's segments (see above) and returns the path cleaned,
// "/"-separated and relative to the root ("" for the root), and whether it names a
// directory: it ended in "/" or names the root.
func remotePath(segments []string) (string, bool, error) {
	shown := strings.Join(segments, "/")
	if len(segments) > 1 && segments[0] == "" {
		return "", false, refuse("remote path %q is absolute", shown)
	}
	var kept []string
	for _, s := range segments {
		switch {
		case strings.Contains(s, "/"):
			return "", false, refuse("remote path %q: the segment %q holds a \"/\"", shown, s)
		case strings.ContainsRune(s, 0):
			return "", false, refuse("remote path %q holds a NUL character", shown)
		case s == "..":
			return "", false, refuse("remote path %q leaves the app's tree", shown)
		case s != "" && s != ".":
			kept = append(kept, s)
		}
	}
	last := segments[len(segments)-1]
	return strings.Join(kept, "/"), len(kept) == 0 || last == "" || last == ".", nil
}

// inside tells whether the real path p lies in the tree (or is its root).
func (t *fileTree) inside(p string) bool {
	return p == t.root || strings.HasPrefix(p, t.root+string(filepath.Separator))
}

// resolve returns the real path of the place that the checked remote path rel names.
// Symbolic links on the way are followed where they lead inside the tree; the last
// element is followed only with followLast. From the first element that does not exist
// on, the elements are joined as they are. Callers hold t.mu.
func (t *fileTree) resolve(rel string, followLast bool) (string, error) {
	current := t.root
	if rel == "" {
		return current, nil
	}
	parts := strings.Split(rel, "/")
	for i, part := range parts {
		next := filepath.Join(current, part)
		shown := strings.Join(parts[:i+1], "/")
		info, err := os.Lstat(next)
		if errors.Is(err, fs.ErrNotExist) {
			return filepath.Join(append([]string{next}, parts[i+1:]...)...), nil
		}
		if err != nil {
			return "", err
		}
		last := i == len(parts)-1
		if info.Mode()&fs.ModeSymlink != 0 && (!last || followLast) {
			real, err := filepath.EvalSymlinks(next)
			if errors.Is(err, fs.ErrNotExist) {
				return "", refuse("%q is a symbolic link to nothing", shown)
			} else if err != nil {
				return "", err
			}
			if !t.inside(real) {
				return "", refuse("%q is a symbolic link that leads outside the app's tree", shown)
			}
			if info, err = os.Stat(real); err != nil {
				return "", err
			}
			next = real
		}
		if !last && !info.IsDir() {
			return "", &notDirError{shown}
		}
		current = next
	}
	return current, nil
}

// asRefusal turns a notDirError into a 400 refusal.
func asRefusal(err error) error {
	var notDir *notDirError
	if errors.As(err, &notDir) {
		return refuse("%s", notDir.Error())
	}
	return err
}

// lookup returns the real path of what rel names, for removal: the last element is not
// followed. A place that does not exist answers 404. Callers hold t.mu.
func (t *fileTree) lookup(rel string) (string, error) {
	if rel == "" {
		return "", refuse("the remote path names the app's root, which cannot be deleted")
	}
	missing := &fileError{404, fmt.Sprintf("%s not found", rel)}
	p, err := t.resolve(rel, false)
	var notDir *notDirError
	if errors.As(err, &notDir) {
		return "", missing
	} else if err != nil {
		return "", err
	}
	if _, err := os.Lstat(p); errors.Is(err, fs.ErrNotExist) {
		return "", missing
	} else if err != nil {
		return "", err
	}
	return p, nil
}

// deletePaths removes the places that the checked remote paths name, in order, after
// making sure that all of them exist: when one does not, nothing is removed. A place that
// an earlier path of the list removed with its directory counts as removed.
func (t *fileTree) deletePaths(rels []string) error {
	t.mu.Lock()
	defer t.mu.Unlock()
	found := make([]string, len(rels))
	for i, rel := range rels {
		p, err := t.lookup(rel)
		if err != nil {
			return err
		}
		found[i] = p
	}
	for _, p := range found {
		if err := removeAll(p); err != nil {
			return err
		}
	}
	return nil
}

// removeAll removes path and everything below it without following symbolic links. When
// that fails, it grants the owner access to every directory below (an archive may have
// taken it away) and tries again.
func removeAll(path string) error {
	if os.RemoveAll(path) == nil {
		return nil
	}
	filepath.WalkDir(path, func(p string, d fs.DirEntry, err error) error {
		if err == nil && d.IsDir() {
			if info, err := d.Info(); err == nil {
				os.Chmod(p, info.Mode().Perm()|0o700)
			}
		}
		return nil
	})
	return os.RemoveAll(path)
}

// storeFile puts the received file at rel: as the file rel, or inside the directory rel
// under the name that the form gave (when rel names an existing directory, ends in "/" or
// is the root). It returns the remote path of the stored file.
func (t *fileTree) storeFile(rel string, dir bool, received *os.File, filename string) (string, error) {
	t.mu.Lock()
	defer t.mu.Unlock()
	target, err := t.resolve(rel, true)
	if err != nil {
		return "", asRefusal(err)
	}
	if info, err := os.Stat(target); (err == nil && info.IsDir()) || dir {
		if filename == "" || filename == "." || filename == ".." ||
			strings.ContainsAny(filename, "/\x00") {
			return "", refuse("the file part's filename %q cannot name a file in %q", filename, rel)
		}
		rel = path.Join(rel, filename)
		if target, err = t.resolve(rel, true); err != nil {
			return "", asRefusal(err)
		}
	}
	if info, err := os.Stat(target); err == nil && info.IsDir() {
		return "", refuse("%q is a directory", rel)
	}
	if err := mkdirAll(filepath.Dir(target)); err != nil {
		return "", err
	}
	if err := received.Chmod(0o644); err != nil {
		return "", err
	}
	return rel, os.Rename(received.Name(), target)
}

// mkdirAll creates the directory dir and its missing parents with mode 0755, whatever the
// umask.
func mkdirAll(dir string) error {
	if info, err := os.Stat(dir); err == nil {
		if info.IsDir() {
			return nil
		}
		return &os.PathError{Op: "mkdir", Path: dir, Err: syscall.ENOTDIR}
	}
	if err := mkdirAll(filepath.Dir(dir)); err != nil {
		return err
	}
	if err := os.Mkdir(dir, 0o755); err != nil && !errors.Is(err, fs.ErrExist) {
		return err
	}
	return os.Chmod(dir, 0o755)
}

// extraction is one archive entry on its way into the tree.
type extraction struct {
	file *zip.File
	rel  string      // below the target directory, "/"-separated; "" for the directory itself
	kind fs.FileMode // 0 (a regular file), fs.ModeDir or fs.ModeSymlink
	link string      // the target of a symbolic link
}

// maxLinkTarget is the longest target of a symbolic link that an archive may give.
const maxLinkTarget = 4096

// expandArchive extracts the archive into the directory rel, which it creates when
// missing: directory entries become directories, symbolic link entries symbolic links to
// their content, and the others files with the entry's permission bits and modification
// time (FileHeader.Modified). Every entry is checked before the first is written: a name
// that is absolute, holds a ".." element or NUL, passes through a symbolic link (of the
// tree below the target or of the archive), or asks a directory to replace a file or the
// other way round refuses the whole archive; so does an entry whose data does not read
// back (readable says which do). Directories get their modes and times last, so that
// writing into them does not change the times.
func (t *fileTree) expandArchive(rel string, archive *zip.Reader, readable func(i int) error) (int, error) {
	t.mu.Lock()
	defer t.mu.Unlock()
	target, err := t.resolve(rel, true)
	if err != nil {
		return 0, asRefusal(err)
	}
	if info, err := os.Stat(target); err == nil && !info.IsDir() {
		return 0, refuse("%q is not a directory", rel)
	}
	plan, err := planExtraction(target, archive.File, readable)
	if err != nil {
		return 0, err
	}
	if err := mkdirAll(target); err != nil {
		return 0, err
	}
	var dirs []extraction
	for _, e := range plan {
		dest := filepath.Join(target, filepath.FromSlash(e.rel))
		if e.kind == fs.ModeDir {
			if err := mkdirAll(dest); err != nil {
				return 0, err
			}
			dirs = append(dirs, e)
			continue
		}
		if err := mkdirAll(filepath.Dir(dest)); err != nil {
			return 0, err
		}
		if info, err := os.Lstat(dest); err == nil && !info.IsDir() {
			if err := os.Remove(dest); err != nil {
				return 0, err
			}
		}
		if e.kind == fs.ModeSymlink {
			err = os.Symlink(e.link, dest)
		} else {
			err = writeEntry(dest, e.file)
		}
		if err != nil {
			return 0, err
		}
	}
	for i := len(dirs) - 1; i >= 0; i-- {
		dest := filepath.Join(target, filepath.FromSlash(dirs[i].rel))
		if err := os.Chmod(dest, dirs[i].file.Mode().Perm()); err != nil {
			return 0, err
		}
		if err := os.Chtimes(dest, dirs[i].file.Modified, dirs[i].file.Modified); err != nil {
			return 0, err
		}
	}
	return len(plan), nil
}

// planExtraction checks every entry (see expandArchive) against the tree below target and
// the entries before it.
func planExtraction(target string, files []*zip.File, readable func(i int) error) ([]extraction, error) {
	plan := make([]extraction, 0, len(files))
	links := map[string]bool{}
	for i, f := range files {
		rel, err := entryPath(f.Name)
		if err != nil {
			return nil, refuse("archive entry %q: %v", f.Name, err)
		}
		e := extraction{file: f, rel: rel, kind: f.Mode().Type()}
		switch e.kind {
		case 0, fs.ModeDir, fs.ModeSymlink:
		default:
			return nil, refuse("archive entry %q: cannot extract a file of mode %s", f.Name, f.Mode())
		}
		if err := readable(i); err != nil {
			return nil, refuse("archive entry %q does not read back: %v", f.Name, err)
		}
		if e.rel == "" && e.kind != fs.ModeDir {
			return nil, refuse("archive entry %q names the target directory itself", f.Name)
		}
		if e.kind == fs.ModeSymlink {
			if e.link, err = readLink(f); err != nil {
				return nil, refuse("archive entry %q: %v", f.Name, err)
			}
			links[e.rel] = true
		}
		if e.rel != "" {
			plan = append(plan, e)
		}
	}

	planned := map[string]fs.FileMode{} // what the entries so far leave at each place
	kindAt := func(rel string) (fs.FileMode, bool, error) {
		if kind, ok := planned[rel]; ok {
			return kind, true, nil
		}
		info, err := os.Lstat(filepath.Join(target, filepath.FromSlash(rel)))
		if errors.Is(err, fs.ErrNotExist) {
			return 0, false, nil
		} else if err != nil {
			return 0, false, err
		}
		return info.Mode().Type(), true, nil
	}
	for _, e := range plan {
		parts := strings.Split(e.rel, "/")
		for j := 1; j < len(parts); j++ {
			parent := strings.Join(parts[:j], "/")
			kind, exists, err := kindAt(parent)
			switch {
			case err != nil:
				return nil, err
			case links[parent] || kind == fs.ModeSymlink:
				return nil, refuse("archive entry %q passes through the symbolic link %q", e.file.Name, parent)
			case exists && kind != fs.ModeDir:
				return nil, refuse("archive entry %q needs %q to be a directory", e.file.Name, parent)
			}
			planned[parent] = fs.ModeDir
		}
		kind, exists, err := kindAt(e.rel)
		if err != nil {
			return nil, err
		}
		if exists && (kind == fs.ModeDir) != (e.kind == fs.ModeDir) {
			if e.kind == fs.ModeDir {
				return nil, refuse("archive entry %q: a directory cannot replace the file %q", e.file.Name, e.rel)
			}
			return nil, refuse("archive entry %q: a file cannot replace the directory %q", e.file.Name, e.rel)
		}
		planned[e.rel] = e.kind
	}
	return plan, nil
}

// entryPath checks an archive entry's name and returns it cleaned, relative to the target
// directory ("" for the directory itself).
func entryPath(name string) (string, error) {
	switch {
	case name == "":
		return "", errors.New("empty name")
	case strings.HasPrefix(name, "/"):
		return "", errors.New("absolute name")
	case strings.ContainsRune(name, 0):
		return "", errors.New("name holds a NUL character")
	}
	for _, element := range strings.Split(name, "/") {
		if element == ".." {
			return "", errors.New(`name holds a ".." element`)
		}
	}
	clean := path.Clean(name)
	if clean == "." {
		return "", nil
	}
	if clean == ".." || strings.HasPrefix(clean, "../") || path.IsAbs(clean) {
		return "", errors.New("name leads outside the target directory")
	}
	return clean, nil
}

// readLink reads the content of a symbolic link entry: the link's target.
func readLink(f *zip.File) (string, error) {
	rc, err := f.Open()
	if err != nil {
		return "", err
	}
	defer rc.Close()
	data, err := io.ReadAll(io.LimitReader(rc, maxLinkTarget+1))
	switch {
	case err != nil:
		return "", err
	case len(data) == 0:
		return "", errors.New("symbolic link without target")
	case len(data) > maxLinkTarget:
		return "", fmt.Errorf("symbolic link target longer than %d bytes", maxLinkTarget)
	case strings.ContainsRune(string(data), 0):
		return "", errors.New("symbolic link target holds a NUL character")
	}
	return string(data), nil
}

// writeEntry writes a regular entry as a new file with its permission bits and time.
func writeEntry(dest string, f *zip.File) error {
	out, err := os.OpenFile(dest, os.O_WRONLY|os.O_CREATE|os.O_EXCL, 0o600)
	if err != nil {
		return err
	}
	rc, err := f.Open()
	if err == nil {
		_, err = io.Copy(out, rc)
		rc.Close()
	}
	if err2 := out.Close(); err == nil {
		err = err2
	}
	if err == nil {
		err = os.Chmod(dest, f.Mode().Perm())
	}
	if err == nil {
		err = os.Chtimes(dest, f.Modified, f.Modified)
	}
	return err
}

// seed writes the state's files (App.Files) into the tree, in the order of their paths.
func (t *fileTree) seed(files map[string]string) error {
	for _, key := range sortedKeys(files) {
		rel, dir, err := remotePath(strings.Split(key, "/"))
		if err != nil {
			return err
		}
		dest := filepath.Join(t.root, filepath.FromSlash(rel))
		if dir {
			err = mkdirAll(dest)
		} else if err = mkdirAll(filepath.Dir(dest)); err == nil {
			if err = os.WriteFile(dest, []byte(files[key]), 0o644); err == nil {
				err = os.Chmod(dest, 0o644)
			}
		}
		if err != nil {
			return fmt.Errorf("files: %q: %w", key, err)
		}
	}
	return nil
}

// checkSeed refuses files of the state that seed could not write as meant.
func checkSeed(files map[string]string) error {
	for key, content := range files {
		rel, dir, err := remotePath(strings.Split(key, "/"))
		switch {
		case err != nil:
			return fmt.Errorf("files: %w", err)
		case rel == "":
			return fmt.Errorf("files: %q names the root", key)
		case dir && content != "":
			return fmt.Errorf("files: the directory %q has content", key)
		}
	}
	return nil
}

// FileEntry is one place of an application's tree, as the control interface lists it.
type FileEntry struct {
	Path     string `json:"path"` // relative to the root, "/"-separated
	Type     string `json:"type"` // "file", "dir", "symlink" or "other"
	Mode     string `json:"mode"` // Go's text of the mode, such as "-rw-r--r--"
	Perm     string `json:"perm"` // the permission bits in octal, such as "0644"
	Size     int64  `json:"size"` // of a file; 0 for the others
	Modified string `json:"modified"`
	Sha256   string `json:"sha256,omitempty"` // of a file's content, in hex
	Target   string `json:"target,omitempty"` // of a symbolic link
}

// list returns every place of the tree but its root, sorted by path (byte order). A tree
// that was never written is empty.
func (t *fileTree) list() ([]FileEntry, error) {
	t.mu.Lock()
	defer t.mu.Unlock()
	entries := []FileEntry{}
	err := filepath.WalkDir(t.root, func(p string, d fs.DirEntry, err error) error {
		if err != nil {
			if p == t.root && errors.Is(err, fs.ErrNotExist) {
				return filepath.SkipDir
			}
			return err
		}
		if p == t.root {
			return nil
		}
		info, err := d.Info()
		if err != nil {
			return err
		}
		rel, err := filepath.Rel(t.root, p)
		if err != nil {
			return err
		}
		e := FileEntry{Path: filepath.ToSlash(rel), Type: "other", Mode: info.Mode().String(),
			Perm: fmt.Sprintf("%04o", info.Mode().Perm()), Modified: info.ModTime().UTC().Format(time.RFC3339Nano)}
		switch {
		case info.Mode().IsRegular():
			e.Type, e.Size = "file", info.Size()
			e.Sha256, err = fileSha256(p)
		case info.IsDir():
			e.Type = "dir"
		case info.Mode()&fs.ModeSymlink != 0:
			e.Type = "symlink"
			e.Target, err = os.Readlink(p)
		}
		entries = append(entries, e)
		return err
	})
	sort.Slice(entries, func(i, j int) bool { return entries[i].Path < entries[j].Path })
	return entries, err
}

func fileSha256(p string) (string, error) {
	f, err := os.Open(p)
	if err != nil {
		return "", err
	}
	defer f.Close()
	h := sha256.New()
	if _, err := io.Copy(h, f); err != nil {
		return "", err
	}
	return hex.EncodeToString(h.Sum(nil)), nil
}

// serveFiles answers the agent's file endpoints, for the application a. segments are
// those of the remote path of v1; list selects v2's list of deletions.
//
//	PUT    /VKOAGENT/v1/files/{remote path}
//	       multipart/form-data: the file part "file" with a filename, then the text field
//	       "expand", "true" or "false", and nothing else. The file part streams to disk.
//	       With "false" the file is stored at the remote path (its parents created, a file
//	       there replaced), or inside it under the part's filename when the remote path
//	       names a directory: an existing one, the root, or any path ending in "/". With
//	       "true" the file must be a ZIP archive, extracted into the directory at the remote
//	       path (fileTree.expandArchive). 200 {"stored": "<remote path>"}, with "entries":
//	       <number> after an extraction.
//	DELETE /VKOAGENT/v1/files/{remote path}
//	       removes the file, symbolic link (not what it leads to) or directory with
//	       everything below; 200 {"deleted": "<remote path>"}, 404 when there is none. The
//	       root cannot be deleted (400).
//	PUT    /VKOAGENT/v2/files/
//	       application/json {"delete": ["<remote path>", ...]}: the paths are split at "/"
//	       and follow the same rules. All are checked before any is removed: the first that
//	       breaks the rules answers 400, else the first that does not exist 404, and then
//	       nothing is removed. 200 {"deleted": [...]}.
//
// Refusals answer 400 {"error": "<reason>"}; other methods 405.
func (p *Platform) serveFiles(w http.ResponseWriter, r *http.Request, a *App, segments []string, list bool) {
	p.filesMu.RLock()
	defer p.filesMu.RUnlock()
	if p.filesClosed {
		writeAgentError(w, http.StatusServiceUnavailable, "the platform is closing")
		return
	}
	switch {
	case list:
		if allow(w, r, http.MethodPut) {
			p.deleteList(w, r, a.files)
		}
	case r.Method == http.MethodPut && a.DiscardUploads:
		n, err := discard(r.Body)
		if err != nil {
			writeAgentError(w, http.StatusBadRequest, err.Error())
			return
		}
		writeJSON(w, http.StatusOK, map[string]int64{"discarded": n})
	case r.Method == http.MethodPut:
		p.upload(w, r, a.GUID, a.files, segments)
	case allow(w, r, http.MethodPut, http.MethodDelete):
		rel, _, err := remotePath(segments)
		if err == nil {
			err = a.files.deletePaths([]string{rel})
		}
		if err != nil {
			writeAgentError(w, fileErrorStatus(err), err.Error())
			return
		}
		writeJSON(w, http.StatusOK, map[string]string{"deleted": rel})
	}
}

// deleteList answers PUT /VKOAGENT/v2/files/.
func (p *Platform) deleteList(w http.ResponseWriter, r *http.Request, t *fileTree) {
	rels, err := readDeleteList(r)
	if err == nil {
		err = t.deletePaths(rels)
	}
	if err != nil {
		writeAgentError(w, fileErrorStatus(err), err.Error())
		return
	}
	writeJSON(w, http.StatusOK, map[string][]string{"deleted": rels})
}

// maxDeleteList is the largest body of a list of deletions.
const maxDeleteList = 1 << 20

// readDeleteList reads and checks the body {"delete": ["path", ...]} and returns the
// paths cleaned.
func readDeleteList(r *http.Request) ([]string, error) {
	const shape = `the body must be a JSON object {"delete": ["remote path", ...]}`
	if mediaType, _, err := mime.ParseMediaType(r.Header.Get("Content-Type")); err != nil ||
		mediaType != "application/json" {
		return nil, refuse("the body must be application/json")
	}
	data, err := io.ReadAll(io.LimitReader(r.Body, maxDeleteList+1))
	if err != nil {
		return nil, refuse("reading the body: %v", err)
	}
	if len(data) > maxDeleteList {
		return nil, refuse("the body is larger than %d bytes", maxDeleteList)
	}
	var request struct {
		Delete *[]string `json:"delete"`
	}
	dec := json.NewDecoder(bytes.NewReader(data))
	dec.DisallowUnknownFields()
	if err := dec.Decode(&request); err != nil || request.Delete == nil {
		return nil, refuse(shape)
	}
	if _, err := dec.Token(); err != io.EOF { // anything after the object
		return nil, refuse(shape)
	}
	rels := make([]string, len(*request.Delete))
	for i, p := range *request.Delete {
		rel, _, err := remotePath(strings.Split(p, "/"))
		if err != nil {
			return nil, err
		}
		if rel == "" {
			return nil, refuse("the remote path %q names the app's root, which cannot be deleted", p)
		}
		rels[i] = rel
	}
	return rels, nil
}

// discard reads r to its end in large reads, so that the reading costs the sender as
// little as a sink can (io.Discard reads 8 KiB at a time), and tells how much it read.
func discard(r io.Reader) (int64, error) {
	buf := make([]byte, 1<<20)
	var n int64
	for {
		got, err := r.Read(buf)
		n += int64(got)
		if err == io.EOF {
			return n, nil
		}
		if err != nil {
			return n, err
		}
	}
}
