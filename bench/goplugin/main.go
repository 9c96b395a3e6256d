// A minimal plug-in written the way Go plug-ins usually are: ping the host, then send the
// metadata with net/rpc. It is the anchor for the start-up benchmark.
package main

import (
	"fmt"
	"net"
	"net/rpc"
	"os"
	"time"
)

type VersionType struct{ Major, Minor, Build int }

type Usage struct {
	Usage   string
	Options map[string]string
}

type Command struct {
	Name, Alias, HelpText string
	UsageDetails          Usage
}

type PluginMetadata struct {
	Name     string
	Version  VersionType
	Commands []Command
}

func main() {
	port := os.Args[1]
	var err error
	for i := 0; i < 5; i++ {
		var conn net.Conn
		if conn, err = net.Dial("tcp", "127.0.0.1:"+port); err == nil {
			conn.Close()
			break
		}
		time.Sleep(200 * time.Millisecond)
	}
	if err != nil {
		fmt.Println(err)
		os.Exit(1)
	}
	if len(os.Args) != 3 || os.Args[2] != "SendMetadata" {
		os.Exit(0)
	}
	meta := PluginMetadata{Name: "anchor", Version: VersionType{1, 1, 0}}
	for i := 0; i < 15; i++ {
		meta.Commands = append(meta.Commands, Command{
			Name:         fmt.Sprintf("command-%d", i),
			HelpText:     "Restart the remote application without destroying the container",
			UsageDetails: Usage{Usage: fmt.Sprintf("cf command-%d appName", i)},
		})
	}
	meta.Commands[1].UsageDetails.Options = map[string]string{
		"expand":  "Indicate whether the uploaded files need to be extracted",
		"restart": "Restart the application runtime after file updates",
	}
	client, err := rpc.Dial("tcp", "127.0.0.1:"+port)
	if err != nil {
		fmt.Println(err)
		os.Exit(1)
	}
	var ok bool
	if err := client.Call("CliRpcCmd.SetPluginMetadata", meta, &ok); err != nil {
		fmt.Println(err)
		os.Exit(1)
	}
	if !ok {
		os.Exit(1)
	}
}
