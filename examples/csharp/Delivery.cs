// A station host in C# over vm30c through P/Invoke: one delivery by money
// against the embedded simulator, then a serial error caught as an
// exception of this language. On Windows the same source runs against
// vm30c.dll (LibraryName below resolves to it) with a device such as COM3
// given as the second argument.
//
// usage: mono Delivery.exe MODULE [DEVICE]
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

static class Native
{
    // "vm30c" is libvm30c.so on Linux (Mono's dllmap search) and vm30c.dll
    // on Windows.
    const string LibraryName = "vm30c";

    [StructLayout(LayoutKind.Sequential)]
    public struct Error
    {
        public int Status;
        public int Failure;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 256)] public byte[] MessageCp1251;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 768)] public byte[] MessageUtf8;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct SimulatorOptions
    {
        public byte Config;
        public uint Dispensers;
        public double TimeFactor;
        public double FlowLitresPerMinute;
        public int AutoLiftNozzle;
        public byte Pace;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct DispenserState
    {
        public byte StatusByte;
        public byte Reserved1;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 12)] public byte[] Unused;
        public byte PumpState;
        public byte Reserved15;
    }

    const CallingConvention Cdecl = CallingConvention.Cdecl;

    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_last_error(IntPtr driver, out Error error);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_open_module(byte[] path, out IntPtr module);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_close_module(IntPtr module);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_simulator_default_options(out SimulatorOptions options);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_simulator_line(ref SimulatorOptions options, out IntPtr line);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_simulator_device_path(IntPtr line, out IntPtr path);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_simulator_close(IntPtr line);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_serial_dispatcher(IntPtr[] paths, uint count, IntPtr options,
                                                     out IntPtr dispatcher);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_destroy_dispatcher(IntPtr dispatcher);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_create(IntPtr module, byte config, uint appHandle,
                                          IntPtr dispatcher, out IntPtr driver);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_destroy(IntPtr driver);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_open_channel(IntPtr driver, int channel, out int result);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_set_price(IntPtr driver, int channel, int dispenser, int nozzle,
                                             int level, double price);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_preset_amount(IntPtr driver, int channel, int dispenser,
                                                 double amount);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_start_dispenser(IntPtr driver, int channel, int dispenser,
                                                   out int result);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_get_state(IntPtr driver, byte channel, byte dispenser,
                                             ref DispenserState state);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_read_delivery(IntPtr driver, int channel, int dispenser,
                                                 out double volume, out double money);
    [DllImport(LibraryName, CallingConvention = Cdecl)]
    public static extern int vm30c_stop_dispenser(IntPtr driver, int channel, int dispenser);
}

// A failed call of vm30c as an exception: the status code, the message and
// the dispatcher's failure code.
class Vm30Exception : Exception
{
    public readonly int Status;
    public readonly int Failure;

    Vm30Exception(int status, int failure, string message) : base(message)
    {
        Status = status;
        Failure = failure;
    }

    public static void Check(int status, IntPtr driver)
    {
        if (status == 0) return;
        Native.Error error;
        Native.vm30c_last_error(driver, out error);
        int length = Array.IndexOf(error.MessageUtf8, (byte)0);
        string message = Encoding.UTF8.GetString(error.MessageUtf8, 0, length < 0 ? 0 : length);
        if (status == 2) throw new SerialIOException(error.Failure, message);
        throw new Vm30Exception(status, error.Failure, message);
    }

    public class SerialIOException : Vm30Exception
    {
        public SerialIOException(int failure, string message) : base(2, failure, message) {}
    }
}

static class Delivery
{
    const int Channel = 1;
    const int Dispenser = 2;

    static int Main(string[] args)
    {
        if (args.Length < 1)
        {
            Console.Error.WriteLine("usage: Delivery.exe MODULE [DEVICE]");
            return 2;
        }
        IntPtr line = IntPtr.Zero, module = IntPtr.Zero, dispatcher = IntPtr.Zero,
               driver = IntPtr.Zero;
        IntPtr device = IntPtr.Zero;
        try
        {
            if (args.Length > 1)
            {
                device = Marshal.StringToHGlobalAnsi(args[1]);
            }
            else
            {
                Native.SimulatorOptions options;
                Native.vm30c_simulator_default_options(out options);
                options.TimeFactor = 60;
                options.Dispensers = 0x0F;
                Vm30Exception.Check(Native.vm30c_simulator_line(ref options, out line), IntPtr.Zero);
                Vm30Exception.Check(Native.vm30c_simulator_device_path(line, out device),
                                    IntPtr.Zero);
            }
            Vm30Exception.Check(Native.vm30c_open_module(Utf8(args[0]), out module), IntPtr.Zero);
            Vm30Exception.Check(Native.vm30c_serial_dispatcher(new[] { device }, 1, IntPtr.Zero,
                                                               out dispatcher), IntPtr.Zero);
            Vm30Exception.Check(Native.vm30c_create(module, 0x49, 0, dispatcher, out driver),
                                IntPtr.Zero);
            return RunDelivery(driver) && CatchSerialError(driver) ? 0 : 1;
        }
        catch (Vm30Exception e)
        {
            Console.Error.WriteLine("failed: " + e.Message + " (status " + e.Status + ")");
            return 1;
        }
        finally
        {
            if (driver != IntPtr.Zero) Native.vm30c_destroy(driver);
            if (dispatcher != IntPtr.Zero) Native.vm30c_destroy_dispatcher(dispatcher);
            if (module != IntPtr.Zero) Native.vm30c_close_module(module);
            if (line != IntPtr.Zero) Native.vm30c_simulator_close(line);
            else if (device != IntPtr.Zero) Marshal.FreeHGlobal(device);
        }
    }

    static byte[] Utf8(string text)
    {
        return Encoding.UTF8.GetBytes(text + "\0");
    }

    static bool RunDelivery(IntPtr driver)
    {
        int result;
        Vm30Exception.Check(Native.vm30c_open_channel(driver, Channel, out result), driver);
        Vm30Exception.Check(Native.vm30c_set_price(driver, Channel, Dispenser, 1, 0, 12.35), driver);
        Vm30Exception.Check(Native.vm30c_preset_amount(driver, Channel, Dispenser, 50.0), driver);
        Vm30Exception.Check(Native.vm30c_start_dispenser(driver, Channel, Dispenser, out result),
                            driver);
        var state = new Native.DispenserState { Unused = new byte[12] };
        DateTime deadline = DateTime.UtcNow.AddSeconds(10);
        do
        {
            Thread.Sleep(20);
            Vm30Exception.Check(Native.vm30c_get_state(driver, Channel, Dispenser, ref state),
                                driver);
        } while (state.PumpState != 5 && DateTime.UtcNow < deadline);
        double volume, money;
        Vm30Exception.Check(Native.vm30c_read_delivery(driver, Channel, Dispenser, out volume,
                                                       out money), driver);
        Console.WriteLine("delivered {0:F3} l for {1:F2}", volume, money);
        return state.PumpState == 5 && money == 50.0;
    }

    static bool CatchSerialError(IntPtr driver)
    {
        try
        {
            Vm30Exception.Check(Native.vm30c_stop_dispenser(driver, Channel, 9), driver);
            Console.Error.WriteLine("a dispenser not on the line answered");
            return false;
        }
        catch (Vm30Exception.SerialIOException e)
        {
            Console.WriteLine("caught: " + e.Message + " (failure " + e.Failure + ")");
            return e.Message == "Can't STOP POMP" && e.Failure == 1;
        }
    }
}
